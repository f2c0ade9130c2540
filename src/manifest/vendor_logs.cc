/*
 * Copies a vendor installer's log into the package's status record. populateVendorInstallerLogs
 * has getLogAttributes read the manifest again and pick the log's path, size limit and end to read
 * from, then reads the file and stores its text. The record is changed only in the last step, so
 * any earlier return leaves it as it was.
 */
#include "manifest/vendor_logs.h"

#include <filesystem>

#include "log/log.h"
#include "manifest/service.h"

namespace tarvex::manifest {

namespace {

constexpr char kReadingManifestCode[] = "ErrorReadingManifest";
constexpr char kReadingManifestText[] =
    "Not able to read vendor manifest.Skipping logs reading part for at manifest %s and error %v";
constexpr char kExecuteAction[] = "Execute";

}  // namespace

std::string InstallerLogFile(const fsutil::VendorLogManifest& attributes) {
  return attributes.PackageLogFilePath;
}

Result<fsutil::VendorLogManifest> getLogAttributes(const std::string& transactionID,
                                                   const std::string& manifestFilePath) {
  // The error must be tested before the manifest is used.
  auto [manifest, err] = ReadManifest(manifestFilePath);
  if (err) {
    log::Get().Error(transactionID, kReadingManifestCode, kReadingManifestText, manifestFilePath,
                     err);
    return err;
  }
  for (const store::Operation& operation : manifest.Operations) {
    // An "Execute" without a log file is passed over, so a later one can still supply the
    // attributes.
    if (operation.Action == kExecuteAction && !operation.LogFile.empty()) {
      return fsutil::VendorLogManifest{operation.LogFile, operation.LogMaxSize,
                                       operation.LogReadFromTail};
    }
  }
  return Error("no attribute found for log files");
}

void populateVendorInstallerLogs(const std::string& transactionID, const std::string& manifestPath,
                                 const std::string& manifestFileName,
                                 const store::Operation& operation,
                                 store::PackageInstallationStatus& status) {
  // Returns before any reading or logging, so other packages and actions leave no trace in the
  // log.
  if (status.Type != store::kTypeVendor || operation.Action != kExecuteAction) return;
  auto& log = log::Get();
  const std::string manifestFilePath =
      (std::filesystem::path(manifestPath) / manifestFileName).string();
  auto attributes = getLogAttributes(transactionID, manifestFilePath);
  // Covers both an unreadable manifest and one that names no log file.
  if (!attributes.ok()) {
    log.Error(transactionID, kReadingManifestCode, kReadingManifestText, manifestFilePath,
              attributes.error());
    return;
  }
  log.Info(transactionID, "Logs attribute from manifest file are %+v", *attributes);

  // Read into a local first, so a failed read cannot disturb the text already in the record.
  Result<std::string> text =
      fsutil::ReadRawFile(transactionID, InstallerLogFile(*attributes),
                          attributes->PackageLogMaxSize, attributes->LogReadFromTail);
  if (!text.ok()) {
    log.Error(transactionID, "TXGetContentReadAllError",
              "Skip setting logs to package Installation status.Error received from reading file "
              "at %s and err %v",
              attributes->PackageLogFilePath, text.error());
    return;
  }
  log.Info(transactionID, "Setting logs content to package installation status table for file %s",
           manifestFilePath);
  status.InstallerLogs = std::move(*text);
}

}  // namespace tarvex::manifest
