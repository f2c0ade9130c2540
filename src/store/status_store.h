#pragma once

// Every read and write of installation state the run performs, the program's own status row, the
// background task that keeps process signals from ending a run, and the JSON file functions of
// the configuration merge.
//
// Each database operation takes a fresh status database service (NewStatusDB, relative to the
// working folder), opens it through the retrying wrappers, does one query or one update and
// closes it on every way out. All of them run on the main thread, except IgnoreSignals.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "store/records.h"

namespace tarvex::store {

class Service;

// The pending installation: the "INPROGRESS" installation row, the one with the highest version
// when there are several. A zero record (empty Version) and no error when nothing is pending.
Result<InstallationStatus> GetInstallationStatus();

// The choice among several pending installations: the highest version read as a number with
// its dots removed (1.2.10 -> 1210), the first of equals winning; a zero record when no version
// reads as a positive number. Versions that are no numbers are logged.
InstallationStatus handleMoreThenOneActiveManifest(const std::vector<InstallationStatus>& records);

// Writes `inProgress` into the program's own status row (never inserting it).
Error updateStatus(const std::string& transactionID, std::int64_t inProgress);

// Marks the own status row 2 ("a core file is being updated") the first time in this process
// that an operation names one of the configuration's core files (CoreFileList entries found,
// case-sensitively, in its Name or InstallationPath). After a failed write the next core file
// operation tries again.
Error MarkInProgressIfCoreFile(const std::string& transactionID, const Operation& operation);

// Marks the own status row 1 ("the run is complete"), trying a second time 2 s after a failure;
// a second failure is only logged.
void MarkComplete(const std::string& transactionID);

// Tests: forget that a core file was marked in this process.
void ResetCoreFileMarkForTesting();

// Keeps hang-up, interrupt, quit and terminate from ending the process and logs each arrival.
// Never returns while signals can be taken; a failure is logged and ends only this task.
void IgnoreSignals(const std::string& transactionID);
// Starts IgnoreSignals on a background thread. The signals are already caught when this
// returns, so none that follows can end the process.
void StartIgnoreSignals(const std::string& transactionID);

// Decodes the JSON object in the file at `path` (cleaned) over `into`, which must be an object
// or null. Returns the open, read or decode error; `into` may then be partly filled.
Error ParseJSONFile(const std::string& path, nlohmann::json& into);

// `from` as a configuration file holds it: tab indented, members sorted, <, > and & escaped,
// numbers written from their double value, a final line break.
std::string JSONFileText(const nlohmann::json& from);

// Replaces the file at `path` with JSONFileText(from) through fsutil::WriteFileAtomic: the file
// holds either its old or its new content whatever happens; an existing file keeps its
// permissions, a new one gets 0666 less the umask. A symbolic link at `path` is written through.
Error WriteJSONFile(const std::string& path, const nlohmann::json& from);

struct ConfigFiles {
  nlohmann::json Destination = nlohmann::json::object();
  nlohmann::json Source = nlohmann::json::object();
};

// Parses `destination`, then `source`. Failure: "TXConfigOperationError : Config operation Parse
// File for <path> Failed. Error:- <error>"; the source is not read when the destination fails.
Result<ConfigFiles> ParseConfigFiles(const std::string& source, const std::string& destination);

using PackageRecords = std::vector<PackageInstallationStatus>;

// The package rows of `manifestVersion` still to apply (downloaded, failed earlier, or left at the
// intermediate "FAILURE" by a run cut short; except download-only records), in insertion order.
extern Seam<Result<PackageRecords>(const std::string& manifestVersion,
                                   const std::string& transactionID)>
    GetPackagesToInstall;

// Every package row of `manifestVersion`, whatever its status, in insertion order.
extern Seam<Result<PackageRecords>(const std::string& manifestVersion,
                                   const std::string& transactionID)>
    GetAllPackages;

// The package rows of `manifestVersion` whose profiles may be applied (downloaded or installed),
// in insertion order.
extern Seam<Result<PackageRecords>(const std::string& manifestVersion,
                                   const std::string& transactionID)>
    GetProfilePackages;

// The one way a package's status row is written, with the database's retries: the record's
// non-empty fields, and always its error code, sub code, stack trace and installer logs, so that
// a success does not keep an earlier failure's details beside it and an empty installer log
// replaces a stale one.
Error SQLSetPackageStatus(Service& db, const PackageInstallationStatus& record);

// Writes `status`, the current UTC time and the error details of `failureText` into the package's
// row through SQLSetPackageStatus. Failures are logged (with the failure text as code) and
// returned.
extern Seam<Error(const std::string& transactionID, const PackageInstallationStatus& record,
                  const std::string& failureText, const std::string& status)>
    UpdatePackageStatus;

}  // namespace tarvex::store
