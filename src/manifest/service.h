#pragma once

// The manifest service: applies one package whose archive has been extracted. It reads and
// validates the package's manifest, backs up the paths the manifest names, runs the operations
// one by one through the operators, and finally restores the backup or discards it. Every outcome
// is written into the package's status row, which is all the agent core learns about the
// package.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "store/records.h"

namespace tarvex::manifest {

inline constexpr std::string_view kManifestFileName = "manifest.json";
// The program's own package; only it may stop the installation (StallInstallation).
inline constexpr std::string_view kOwnPackageName = "platform-tarvex";
inline constexpr std::string_view kErrQuitInstallation = "ErrQuitInstallation";

class Service {
 public:
  virtual ~Service() = default;

  // Applies the package against the agent tree at `baseFolder` (the package run passes "../").
  // Returns an error only when the manifest cannot be read, fails validation or its backup
  // fails, or when the program's own package asks to stall ("ErrQuitInstallation", after its
  // final status is written). Failed operations are not returned: they end in the status row.
  // Nothing in the tree changes before the manifest has passed validation. Never throws: an
  // unexpected fault restores the restore point and is recorded in the status row.
  virtual Error Process(const std::string& transactionID, const std::string& baseFolder) = 0;
};

// `manifestFile` names the manifest ("manifest.json"; only its file name is used), found in
// `manifestPath`, the folder the package archive was extracted into. `status` is the package's
// status row; the service works on its own copy.
std::unique_ptr<Service> NewService(const std::filesystem::path& manifestFile,
                                    std::string manifestPath,
                                    const store::PackageInstallationStatus& status);

// Decodes the manifest at `path`. The manifest is empty whenever the error is not.
std::pair<store::PackageManifest, Error> ReadManifest(const std::string& path);

// Logs every entry of `baseFolder`/config with its size and MD5 digest, each line starting with
// `message`. Never fails; problems are logged at INFO.
void LogConfigSnapshot(const std::string& message, const std::string& transactionID,
                       const std::string& baseFolder);

// Copies the installer log of a vendor package's "Execute" operation into the working status
// record (manifest/vendor_logs.h).
extern Seam<void(const std::string& transactionID, const std::string& manifestPath,
                 const std::string& manifestFileName, const store::Operation& operation,
                 store::PackageInstallationStatus& status)>
    PopulateVendorInstallerLogs;

// Fills the operation's template fields (TemplateFields: field name -> environment variable
// holding a JSON object) in place. Errors: "ErrTemplateNotSupported <field>" for a name that is
// no field of the operation, "ErrTemplateInvalid <why>", "ErrTemplateInvalidSource <why>" (the
// variable is unset, empty or holds no JSON object), "ErrTemplateExecuteFailed <why>", and
// "ErrTemplatePanic <fault>" for any fault, such as a field that does not hold text. The first
// failing entry stops; fields filled before it keep their new text.
Error templateOperation(store::Operation& operation);

// The service record, exposed so tests can drive its steps one by one.
class DefaultTXService final : public Service {
 public:
  DefaultTXService(std::string manifestFileName, std::string manifestPath,
                   store::PackageInstallationStatus status);

  Error Process(const std::string& transactionID, const std::string& baseFolder) override;

  // The operations for this package (install or uninstall list). Returns (restore, error):
  // restore true, always with an error, asks for the restore point to be restored.
  std::pair<bool, Error> processOperation(const std::string& transactionID,
                                          const std::string& baseFolder,
                                          const store::PackageManifest& manifest);
  // The stricter loop of a vendor package: its first failed operation ends the package.
  std::pair<bool, Error> processVendorOperation(const std::string& transactionID,
                                                const std::string& baseFolder,
                                                const store::PackageManifest& manifest,
                                                const std::vector<store::Operation>& operations);
  // The steps both operation loops share: templating, the system checks, the bookkeeping and
  // the operator call. Skipped operations and template failures that ask for a restore never
  // reach the operator.
  struct OperationOutcome {
    enum class Kind { kSkipped, kTemplateRestore, kProcessed };
    Kind kind = Kind::kSkipped;
    bool restore = false;
    Error err;
  };
  OperationOutcome runOperation(const std::string& transactionID, const std::string& baseFolder,
                                const store::PackageManifest& manifest, store::Operation& operation,
                                bool restoreOnTemplateFailure);
  void recordOperationFailure(const std::string& transactionID, const store::Operation& operation,
                              const Error& err);
  // Bookkeeping before an operation runs: services are recorded for a restore, and file and
  // configuration operations that touch a core file mark the program's own status row.
  void processOperationInnerFunc(const store::Operation& operation,
                                 const std::string& transactionID);
  // Decides and writes the final status, restoring or deleting the restore point.
  void finalize(const std::string& transactionID, const std::string& baseFolder, bool restore,
                const Error& err);
  // Sets the working copy's status and error fields and saves the whole copy. A database failure
  // is logged under `code` and otherwise ignored.
  void updatePackageStatus(const std::string& transactionID, const std::string& code,
                           const std::string& text, std::string_view status);

  const store::PackageInstallationStatus& status() const { return status_; }

 private:
  Error process(const std::string& transactionID, const std::string& baseFolder);
  void recover(const std::string& transactionID, const std::string& baseFolder);
  std::string finalStatus(bool success) const;
  bool isUninstall() const;
  bool isVendor() const;

  std::string manifestFileName_;
  std::string manifestPath_;
  store::PackageInstallationStatus status_;
  store::PackageManifest manifest_;
};

}  // namespace tarvex::manifest
