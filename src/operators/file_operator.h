#pragma once

// The operator of "File" operations: adds a file from the extracted package to the agent tree,
// removes or renames one there, runs a program, downloads a file or fetches a web-function value.
// Adds (the files and folders they create) and renames are recorded in the restore lists so that
// a failed package can be undone.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "operators/operator.h"
#include "store/records.h"

namespace tarvex::net {
struct DownloadOperation;
}  // namespace tarvex::net

namespace tarvex::operators {

// The actions, replaceable one by one (Seam::Override).
//
// What AddFile did: every path it created where nothing was before, in the order it made them
// (the missing folders outermost first, then the file), and the error. A failed add still lists
// what it made before failing.
struct AddOutcome {
  std::vector<std::string> Created;
  Error Err;
};

// AddFile copies ManifestPath/Name to base/InstallationPath/Name, creating the missing folders on
// the way; a Name ending in a separator only creates the folders. Overwriting an existing file
// creates nothing new. Both paths must stay inside their roots (ResolveInside), and the
// destination may not be the base folder itself ("TXPathIsBaseError"); the same holds for the
// paths of Remove and Rename.
extern Seam<AddOutcome(const std::string& txn, const std::string& baseFolder,
                       const store::Operation& operation, const std::string& manifestPath)>
    AddFile;

// What RenameFile did: the two paths it worked out (empty when they could not be) and the error.
struct RenameOutcome {
  std::string Source;
  std::string Target;
  Error Err;
};

// Renames base/InstallationPath/Name to base/InstallationPath/NewFileName, replacing an existing
// target.
extern Seam<RenameOutcome(const std::string& txn, const std::string& baseFolder,
                          const store::Operation& operation, const std::string& manifestPath)>
    RenameFile;

// Runs a program of the package (operators/execute.h), which may lie anywhere in the agent tree
// `baseFolder` (ProgramPath). Installation variables it produces go into `variables`, the map of
// the manifest service's working status record.
extern Seam<Error(const std::string& txn, const std::string& baseFolder,
                  const store::Operation& operation, const std::string& manifestPath,
                  const store::PackageInstallationStatus& status,
                  store::InstallVariables& variables)>
    ExecuteFile;

// Downloads a file or fetches a web-function value (both actions; net/download_actions.h), with
// the endpoint ID of the run's agent settings.
extern Seam<Error(const std::string& txn, const store::Operation& operation)> Download;

// A download names its folder relative to the working folder (the program's own, inside the agent
// tree), where the downloader writes it as given; a web function with a folder writes into
// "../<folder>"; a value kept only in an environment variable writes nothing. Like every path of
// a manifest, what it writes must stay inside the agent tree `root`: refused (before anything is
// fetched) with ResolveInside's "TXPathOutsideBaseError" when folder or name leads out of it or
// the folder is absolute. `workingFolder` is the working folder relative to `root` ("tarvex").
Error DownloadInside(const std::filesystem::path& root, std::string_view workingFolder,
                     const store::Operation& operation);

// The fields of `operation` the two download actions read (net/download_actions.h).
net::DownloadOperation DownloadRequest(const store::Operation& operation);

class FileOperator final : public Operator {
 public:
  // `status` is the manifest service's working record; only its installation variables are
  // written (by the execute action), and it must outlive the operator.
  FileOperator(store::Operation operation, std::string manifestPath,
               store::PackageInstallationStatus& status);

  // Checks the package file of an "Add" against its digest (a failed check always asks for a
  // restore), then runs the action. An action failure comes back as
  // "TXFileOperationError : File operation failed. Error:- <cause> Operation: <operation>",
  // asking for a restore when RestoreWanted says so, or always for an action this build lacks
  // (NotAvailable). A package file the digest check cannot reach (a Name outside the package)
  // fails that check. An unexpected fault is turned into an error here and never leaves Process.
  std::pair<bool, Error> Process(const std::string& txn, const std::string& baseFolder) override;

  const store::Operation Operation;
  const std::string ManifestPath;
  const store::PackageInstallationStatus Status;

 private:
  std::pair<bool, Error> process(const std::string& txn, const std::string& baseFolder);
  Error performAction(const std::string& txn, const std::string& baseFolder);
  Error runAction(const std::string& txn, const std::string& baseFolder);
  Error rename(const std::string& txn, const std::string& baseFolder);

  store::InstallVariables& variables_;
};

}  // namespace tarvex::operators
