/*
 * Chooses and builds the operator that carries out one operation of a package manifest.
 * NewOperator matches the operation type, and for configuration also the manifest version, then
 * calls one of the factory variables, whose lambdas construct the concrete class. Those factories
 * share one signature, so each call looks alike even where a lambda drops an argument its operator
 * has no use for. The two fallback operators do no work: one reports no error, the other an error
 * naming what is missing.
 */
#include "operators/operator.h"

#include "base/format.h"
#include "config/config.h"
#include "operators/file_operator.h"
#include "operators/json_patch_operator.h"
#include "operators/merge_operator.h"
#include "operators/service_operator.h"

namespace tarvex::operators {

Operator::~Operator() = default;

std::pair<bool, Error> DefaultOperator::Process(const std::string&, const std::string&) {
  return {false, Error()};
}

// The code both starts the message and stands alone as the inner error, so it stays separate from
// the wording that names `what`.
Error NotAvailable(std::string_view what) {
  return Error(Format("%s : %s is not available in this build", kNotAvailableCode, what),
               Error(std::string(kNotAvailableCode)));
}

// The operation's own flag is required in every case. A vendor package also needs the
// configuration's consent, which is read only once the flag is set.
bool RestoreWanted(const store::Operation& operation, std::string_view packageType) {
  return operation.RestoreOnFailure &&
         (packageType != store::kTypeVendor || config::Current().ConsiderRestoreOnFailure);
}

std::pair<bool, Error> UnavailableOperator::Process(const std::string&, const std::string&) {
  return {true, NotAvailable(kind_ + " operator")};
}

Seam<OperatorFactory> NewFileOperator([](const store::Operation& operation,
                                         const std::string& manifestPath,
                                         store::PackageInstallationStatus& status) {
  return std::make_unique<FileOperator>(operation, manifestPath, status);
});
Seam<OperatorFactory> NewServiceOperator([](const store::Operation& operation, const std::string&,
                                            store::PackageInstallationStatus&) {
  return std::make_unique<ServiceOperator>(operation);
});
Seam<OperatorFactory> NewConfigOperator([](const store::Operation& operation,
                                           const std::string& manifestPath,
                                           store::PackageInstallationStatus& status) {
  return std::make_unique<ConfigOperator>(operation, manifestPath, status);
});
Seam<OperatorFactory> NewJsonPatchOperator([](const store::Operation& operation,
                                              const std::string& manifestPath,
                                              store::PackageInstallationStatus&) {
  return std::make_unique<JsonPatchOperator>(operation, manifestPath);
});

// Matching is exact and case-sensitive: "file" gets the DefaultOperator, whose Process returns
// false with no error, so an unknown type does not fail here.
std::unique_ptr<Operator> NewOperator(const std::string& manifestVersion,
                                      const std::string& operationType,
                                      const store::Operation& operation,
                                      const std::string& manifestPath,
                                      store::PackageInstallationStatus& status) {
  if (operationType == "File") return NewFileOperator(operation, manifestPath, status);
  if (operationType == "Service") return NewServiceOperator(operation, manifestPath, status);
  if (operationType == "Configuration") {
    // Only the exact text "2.0" selects JSON patch; "2" or "2.1" falls through to the
    // ConfigOperator.
    if (manifestVersion == "2.0") return NewJsonPatchOperator(operation, manifestPath, status);
    return NewConfigOperator(operation, manifestPath, status);
  }
  return std::make_unique<DefaultOperator>();
}

}  // namespace tarvex::operators
