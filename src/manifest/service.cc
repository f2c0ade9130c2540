/*
 * Takes one package from its manifest to a final status row. Control runs through reading,
 * validation, backup, operations and finalize; a failure in the first three steps saves a status
 * and returns at once, while failed operations go on to finalize, which restores the backup,
 * leaves it in place or deletes it. An exception from these steps lands in Process, which goes
 * through recover and the same finalize with a restore requested. The restore lists and the
 * working copy status_ carry state between steps, so the lists are emptied first and status_ is
 * saved again at each outcome.
 */
#include "manifest/service.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "base/format.h"
#include "errors/stack_text.h"
#include "fsutil/file_utils.h"
#include "fsutil/os_info.h"
#include "json/deserializer.h"
#include "log/log.h"
#include "errors/fault.h"
#include "manifest/validator.h"
#include "manifest/vendor_logs.h"
#include "platform/clock.h"
#include "platform/os_error.h"
#include "recovery/restore.h"
#include "recovery/restore_point.h"
#include "restore_lists/restore_lists.h"
#include "store/database.h"
#include "store/status_store.h"

namespace tarvex::manifest {
namespace {

constexpr char kDeserializeCode[] = "TXManifestDeserializeError";
constexpr char kValidationCode[] = "TXManifestValidationError";
constexpr char kBackupCode[] = "TXManifestBackupError";
constexpr char kOperationCode[] = "TXManifestOperationError";
constexpr char kFinalizeRestoreCode[] = "TXFinalizeRestoreError";
constexpr char kProcessCode[] = "TXManifestProcessError";
constexpr char kRecoverCode[] = "TXProcessRecoverError";
constexpr char kConfigLogsCode[] = "TXPrintConfigLogsError";

// "." + the installation's version + ".BK": the same suffix the run gives every backup copy.
std::string BackupSuffix(const store::PackageInstallationStatus& status) {
  // Without a version the default suffix stands alone, since joining an empty version would give
  // "..BK". Version 1.2.3 gives ".1.2.3.BK".
  if (status.ManifestVersion.empty()) return std::string(recovery::kDefaultBackupSuffix);
  return "." + status.ManifestVersion + std::string(recovery::kDefaultBackupSuffix);
}

}  // namespace

Seam<void(const std::string&, const std::string&, const std::string&, const store::Operation&,
          store::PackageInstallationStatus&)>
    PopulateVendorInstallerLogs(populateVendorInstallerLogs);

std::unique_ptr<Service> NewService(const std::filesystem::path& manifestFile,
                                    std::string manifestPath,
                                    const store::PackageInstallationStatus& status) {
  // A path such as "x/manifest.json" is cut to "manifest.json"; the folder to read from comes from
  // manifestPath alone.
  return std::make_unique<DefaultTXService>(manifestFile.filename().string(),
                                            std::move(manifestPath), status);
}

std::pair<store::PackageManifest, Error> ReadManifest(const std::string& path) {
  store::PackageManifest manifest;
  Error err = json::GetDeserializer().ReadFile(&manifest, path);
  // Drops whatever a failing read may have filled in, so a caller gets a whole manifest or an
  // empty one.
  if (err) manifest = store::PackageManifest();
  return {std::move(manifest), err};
}

void LogConfigSnapshot(const std::string& message, const std::string& transactionID,
                       const std::string& baseFolder) {
  auto& log = log::Get();
  std::string folder = (std::filesystem::path(baseFolder) / "config").string();
  if (!fsutil::PathExists(folder)) {
    // A missing folder does not end the function: opening it below fails too, so the log gets this
    // line and the directory error.
    log.Info(transactionID, "%s Path %s does not exist", kConfigLogsCode, folder);
  }
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  // The error_code forms report a failed open or step through ec instead of throwing; the loop
  // then ends and the check after it logs the reason.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    log.Info(transactionID, "%s | %s | %s: failed to read directory %s; error %v", "FileSystem",
             "AccessDenied", kConfigLogsCode, folder, platform::PathError("open", folder, ec));
    return;
  }
  // Directory order is unspecified. Sorting makes the snapshots of one run comparable line by
  // line.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    std::string path = entry.string();
    log.Info(transactionID, "%s :: Filepath : %s :: Size : %d :: Checksum : %s", message, path,
             fsutil::GetFileSize(transactionID, path), fsutil::CalculateMD5(transactionID, path));
  }
}

DefaultTXService::DefaultTXService(std::string manifestFileName, std::string manifestPath,
                                   store::PackageInstallationStatus status)
    : manifestFileName_(std::move(manifestFileName)),
      manifestPath_(std::move(manifestPath)),
      status_(std::move(status)) {}

bool DefaultTXService::isUninstall() const {
  return status_.Operation == store::kOperationUninstall;
}

bool DefaultTXService::isVendor() const { return status_.Type == store::kTypeVendor; }

// An operation other than uninstall, an empty one included, counts as an install. For example,
// "uninstall" with success false gives UNINSTALL_FAILURE.
std::string DefaultTXService::finalStatus(bool success) const {
  if (success) {
    return std::string(isUninstall() ? store::kStatusUninstallSuccess
                                     : store::kStatusInstallSuccess);
  }
  return std::string(isUninstall() ? store::kStatusUninstallFailure : store::kStatusInstallFailure);
}

Error DefaultTXService::Process(const std::string& transactionID, const std::string& baseFolder) {
  try {
    return process(transactionID, baseFolder);
  } catch (...) {
    // recover has to run inside this handler, because it asks for the exception being handled
    // instead of receiving it as an argument.
    try {
      recover(transactionID, baseFolder);
    } catch (...) {
      // A second fault while recovering: the first one's status may already be saved, and the
      // package run must go on with the next package whatever happened here.
      try {
        log::Get().Error(transactionID, kRecoverCode, "%s : Recovery of %s failed : Error : %v",
                         kRecoverCode, manifest_.Name, errors::CurrentFaultValue());
      } catch (...) {
      }
    }
    // The failure is reported through the status row, so the caller sees no error and goes on.
    return Error();
  }
}

void DefaultTXService::recover(const std::string& transactionID, const std::string& baseFolder) {
  // Taken first, while the original exception is the current one; the status text, the log line
  // and the error given to finalize all reuse it.
  std::string fault = errors::CurrentFaultValue();
  std::string text =
      Format("%s : Restoring last backup %s, Error : %v ", kRecoverCode, manifest_.Name, fault);
  // Saved before the restore is tried, so the row already holds RESTORE_FAILURE if finalize
  // throws. When finalize completes, its own status replaces this one.
  updatePackageStatus(transactionID, kRecoverCode, text, store::kStatusRestoreFailure);
  auto& log = log::Get();
  log.Error(transactionID, kRecoverCode, "%s : Manifest Process Panic : %s : Error : %v",
            kRecoverCode, manifest_.Name, fault);
  log.Info(transactionID, "Invoking Recovery For : %s", manifest_.Name);
  Error err(Format("Recovered Error : %v - Stack Trace : %s", fault, errors::CurrentStackText()));
  finalize(transactionID, baseFolder, true, err);
}

Error DefaultTXService::process(const std::string& transactionID, const std::string& baseFolder) {
  // The lists still describe the previous package until emptied. Emptying them before anything
  // else (nothing appends to them before the backup) keeps a fault in the steps before the
  // backup from "restoring" the previous package: deleting the files it added, moving its
  // copies back.
  recovery::Lists().Clear();
  auto& log = log::Get();
  log.Info(transactionID, "Processing manifest : %s at path : %s", manifestFileName_,
           manifestPath_);

  auto [manifest, readErr] =
      ReadManifest((std::filesystem::path(manifestPath_) / manifestFileName_).string());
  // The kind and sub-kind lead the message: a missing file gives "FileSystem | FileNotFound",
  // broken JSON "Internal | Operational".
  if (readErr) {
    auto [kind, sub] = json::DetermineJsonDeserializeErrors(readErr);
    Error err(Format("%s | %s | %s : Failed to deserialize package manifest %s; Err := %+v", kind,
                     sub, kDeserializeCode, manifestFileName_, readErr),
              readErr);
    log.Error(transactionID, kDeserializeCode, "%s", err.message());
    updatePackageStatus(transactionID, kDeserializeCode, err.message(), finalStatus(false));
    return err;
  }
  // From here on recover and finalize can name the package. After an earlier fault they work with
  // an empty manifest.
  manifest_ = std::move(manifest);

  if (Error verr = ValidateManifest(transactionID, manifest_); verr) {
    Error err(Format("%s | %s | %s : Validation failed for package manifest %s; Err := %+v",
                     "Internal", "Operational", kValidationCode, manifestFileName_, verr),
              verr);
    log.Error(transactionID, kValidationCode, "%s", err.message());
    // A refused manifest is INVALID for installs and uninstalls alike, unlike the other early
    // failures, which follow the operation.
    updatePackageStatus(transactionID, kValidationCode, err.message(), store::kStatusInvalid);
    return err;
  }

  LogConfigSnapshot("Before Backup Perform", transactionID, baseFolder);

  // This must come after validation, because making the backup copies is the first change to the
  // tree. A failure returns without finalize, so copies made before the failing entry stay on
  // disk.
  if (Error berr = recovery::CreateRestorePoint(transactionID, baseFolder, manifest_.Backup,
                                                BackupSuffix(status_));
      berr) {
    Error err(Format("%s : Backup failed for package manifest %s; Error := %+v", kBackupCode,
                     manifest_.Name, berr),
              berr);
    log.Error(transactionID, kBackupCode, "%s", err.message());
    updatePackageStatus(transactionID, kBackupCode, err.message(), finalStatus(false));
    return err;
  }
  log.Info(transactionID, "Successfully backed-up %+v files for Manifest Name : %s",
           manifest_.Backup, manifest_.Name);
  LogConfigSnapshot("After Backup Perform and Starting processOperation", transactionID,
                    baseFolder);

  auto [restore, opErr] = processOperation(transactionID, baseFolder, manifest_);
  // No return here: FAILURE is an interim status, and finalize still has to act on the restore
  // request and write the last one.
  if (opErr) {
    std::string text = Format("%s : Failed to perform operation for package %s; Error : %+v",
                              kOperationCode, manifest_.Name, opErr);
    log.Error(transactionID, "", "%s", text);
    updatePackageStatus(transactionID, kOperationCode, text, store::kStatusFailure);
  }
  log.Info(transactionID, "Restore state %v for Manifest Name : %s", restore, manifest_.Name);
  LogConfigSnapshot("After processOperation and Starting finalize", transactionID, baseFolder);

  finalize(transactionID, baseFolder, restore, opErr);
  LogConfigSnapshot("After finalize", transactionID, baseFolder);

  // Tested after finalize, so the final status is already saved when the caller is told to stop.
  // The manifest's name decides, not the name in the status row.
  if (manifest_.StallInstallation && manifest_.Name == kOwnPackageName) {
    return Error(std::string(kErrQuitInstallation));
  }
  return Error();
}

void DefaultTXService::finalize(const std::string& transactionID, const std::string& baseFolder,
                                bool restore, const Error& err) {
  // The restore request is looked at before the error, because a restore ends as a failed package
  // whether or not it works.
  if (restore) {
    Error rerr =
        recovery::RestorePackage(transactionID, baseFolder, manifest_, manifestPath_, status_);
    std::string text;
    if (rerr) {
      // An interim save: the row shows RESTORE_FAILURE until the save below replaces it with the
      // install or uninstall failure, whose text then carries both errors.
      updatePackageStatus(transactionID, kFinalizeRestoreCode,
                          Format("%s : %+v, Recovery Error : %+v", kFinalizeRestoreCode, rerr, err),
                          store::kStatusRestoreFailure);
      text = Format("%s : Manifest Error %+v : Restore Error : %+v", kProcessCode, err.message(),
                    rerr.message());
    } else {
      text = Format("%s : Error : %+v ", kProcessCode, err.message());
    }
    updatePackageStatus(transactionID, kProcessCode, text, finalStatus(false));
    return;
  }
  if (err) {
    // The changes and the backup copies both stay. A later attempt at the same version can still
    // restore from those copies.
    updatePackageStatus(transactionID, kProcessCode,
                        Format("%s : Error : %+v ", kProcessCode, err.message()),
                        finalStatus(false));
    return;
  }
  // The restore point goes only after success. Failing to delete it does not turn the success into
  // a failure; its message is kept as the status text.
  Error derr = recovery::DeleteRestorePoint(transactionID, manifest_);
  std::string code = derr ? derr.message() : std::string();
  std::string text = derr ? Format("%+v", derr) : std::string();
  updatePackageStatus(transactionID, code, text, finalStatus(true));
}

void DefaultTXService::updatePackageStatus(const std::string& transactionID,
                                           const std::string& code, const std::string& text,
                                           std::string_view status) {
  status_.Status = std::string(status);
  // All three error fields are replaced on each save, so the empty text of a success clears what
  // an interim failure left behind.
  std::tie(status_.ErrorCode, status_.SubErrorCode, status_.StackTrace) =
      fsutil::GetStatusErrorDetails(text, std::string(status));
  status_.TimestampUTC = platform::Now();

  auto& log = log::Get();
  auto db = store::NewStatusDB();
  // Each database step is tried even if the one before it returned an error, so the close is still
  // reached. The code argument serves these log lines and is not stored in the row.
  if (Error err = store::SQLInit(*db); err) {
    log.Error(transactionID, code, "%s : Connection to sqlite failed. %v\n", code, err);
  }
  if (Error err = store::SQLSetPackageStatus(*db, status_); err) {
    log.Error(transactionID, code, "%s : Package status updation failed. %v\n", code, err);
  }
  if (Error err = store::SQLClose(*db); err) {
    log.Error(transactionID, code, "%s : Failed to close DB connection. %v\n", code, err);
  }
}

}  // namespace tarvex::manifest
