#pragma once

// The operators that carry out one manifest operation each, and the factory that picks one by
// the operation's type.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/seam.h"
#include "store/records.h"

namespace tarvex::operators {

class Operator {
 public:
  virtual ~Operator();
  // Carries out the operation against the agent tree at `baseFolder`. The flag asks the caller
  // to stop the package and restore its restore point; it is true only together with an error.
  // An error with the flag false is a failed operation the package may survive.
  virtual std::pair<bool, Error> Process(const std::string& txn, const std::string& baseFolder) = 0;
};

// For operation types no operator handles: does nothing and succeeds.
class DefaultOperator final : public Operator {
 public:
  std::pair<bool, Error> Process(const std::string& txn, const std::string& baseFolder) override;
};

// What an operation gets when this build carries no operator or action for it:
// "TXNotAvailableError : <what> is not available in this build", with kNotAvailableCode as its
// cause so that wrappers keep it recognisable (Error::Is). Such a package cannot have done what
// its author meant, so the operation always asks for a restore, whatever RestoreOnFailure says.
inline constexpr std::string_view kNotAvailableCode = "TXNotAvailableError";
Error NotAvailable(std::string_view what);

// Whether a failed operation undoes its package: when the operation asks for it, and for a vendor
// package (`packageType` "package-vendor") only when the configuration's ConsiderRestoreOnFailure
// agrees as well. The one rule the operators and the operation loops share.
bool RestoreWanted(const store::Operation& operation, std::string_view packageType);

// Stands in for an operator kind this build does not carry yet: Process returns
// (true, NotAvailable("<kind> operator")).
class UnavailableOperator final : public Operator {
 public:
  explicit UnavailableOperator(std::string kind) : kind_(std::move(kind)) {}
  std::pair<bool, Error> Process(const std::string& txn, const std::string& baseFolder) override;

 private:
  std::string kind_;
};

// Builds the operator of one kind. `status` is the manifest service's working copy of the
// package's status record: an operator keeps its own copy of the record but writes installation
// variables through this reference, so they reach the next status save. The reference must
// outlive the operator.
using OperatorFactory = std::unique_ptr<Operator>(const store::Operation& operation,
                                                  const std::string& manifestPath,
                                                  store::PackageInstallationStatus& status);

// The constructors of the file, service, configuration merge and JSON patch operators. Tests
// and the package authors' tool may substitute any slot (Seam::Override) to watch what the
// factory is asked for.
extern Seam<OperatorFactory> NewFileOperator;
extern Seam<OperatorFactory> NewServiceOperator;
extern Seam<OperatorFactory> NewConfigOperator;
extern Seam<OperatorFactory> NewJsonPatchOperator;

// Picks the operator by the operation's type, compared exactly:
//   "File"                                      NewFileOperator
//   "Service"                                   NewServiceOperator
//   "Configuration" with manifest version "2.0" NewJsonPatchOperator
//   "Configuration" otherwise (empty included)  NewConfigOperator
//   anything else                               DefaultOperator
// The operation is copied; `status` is kept by reference (see OperatorFactory).
std::unique_ptr<Operator> NewOperator(const std::string& manifestVersion,
                                      const std::string& operationType,
                                      const store::Operation& operation,
                                      const std::string& manifestPath,
                                      store::PackageInstallationStatus& status);

}  // namespace tarvex::operators
