#include "operators/file_operator.h"

#include "base/format.h"

namespace tarvex::operators {

namespace {

Error notAvailable(std::string_view action) {
  return Error(
      Format("%s : %s action is not available in this build", "TXActionNotAvailableError", action));
}

}  // namespace

Seam<Result<std::string>(const std::string&, const std::string&, const store::Operation&,
                         const std::string&)>
    AddFile([](const std::string&, const std::string&, const store::Operation&,
               const std::string&) -> Result<std::string> { return notAvailable("Add"); });

Seam<RenameOutcome(const std::string&, const std::string&, const store::Operation&,
                   const std::string&)>
    RenameFile([](const std::string&, const std::string&, const store::Operation&,
                  const std::string&) {
      return RenameOutcome{"", "", notAvailable("Rename")};
    });

Seam<Error(const std::string&, const store::Operation&, const std::string&,
           const store::PackageInstallationStatus&, store::InstallVariables&)>
    ExecuteFile([](const std::string&, const store::Operation&, const std::string&,
                   const store::PackageInstallationStatus&,
                   store::InstallVariables&) { return notAvailable("Execute"); });

Seam<Error(const std::string&, const store::Operation&)> Download(
    [](const std::string&, const store::Operation& operation) {
      return notAvailable(operation.Action);
    });

FileOperator::FileOperator(store::Operation operation, std::string manifestPath,
                           store::PackageInstallationStatus& status)
    : Operation(std::move(operation)),
      ManifestPath(std::move(manifestPath)),
      Status(status),
      variables_(status.InstallationVariables) {}

std::pair<bool, Error> FileOperator::Process(const std::string& txn,
                                             const std::string& baseFolder) {
  return process(txn, baseFolder);
}

std::pair<bool, Error> FileOperator::process(const std::string& txn,
                                             const std::string& baseFolder) {
  Error err = performAction(txn, baseFolder);
  if (!err) return {false, Error()};
  return {Operation.RestoreOnFailure, err};
}

Error FileOperator::performAction(const std::string& txn, const std::string& baseFolder) {
  return runAction(txn, baseFolder);
}

Error FileOperator::runAction(const std::string& txn, const std::string& baseFolder) {
  if (Operation.Action == "Add") return AddFile(txn, baseFolder, Operation, ManifestPath).error();
  return notAvailable(Operation.Action);
}

Error FileOperator::rename(const std::string&, const std::string&) {
  return notAvailable("Rename");
}

bool FileOperator::vendorRestoreAllowed() const { return false; }

}  // namespace tarvex::operators
