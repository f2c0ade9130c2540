/*
 * Checks an operation's file against its recorded digest, and turns a failed change into either an
 * error or a log entry. Both functions write the whole operation into their text, and an error
 * they return keeps the underlying one as its cause where there is one.
 */
#include "operators/config_common.h"

#include "base/format.h"
#include "fsutil/file_utils.h"
#include "log/log.h"
#include "operators/paths.h"

namespace tarvex::operators {

Error ValidateConfigFileChecksum(const store::Operation& operation,
                                 const std::string& manifestPath) {
  auto path = ResolveInside(manifestPath, operation.Name);
  if (!path) return Error();
  fsutil::checksum::Verdict verdict =
      fsutil::ValidateChecksum(path->string(), operation.FileHash, operation.FileHashType);
  // The error is looked at before the verdict, so a digest check that could not be carried out is
  // reported apart from a mismatch.
  if (verdict.error) {
    return Error(Format("%s : Error while validating Checksum for operation: %+v, Error : %v",
                        "TXConfigOperationChecksumError", operation, verdict.error),
                 verdict.error);
  }
  if (!verdict.valid) {
    return Error(Format("%s : Checksum invalid for config operation: %+v",
                        "TXConfigOperationChecksumError", operation));
  }
  return Error();
}

std::pair<bool, Error> ConfigOperationFailed(const std::string& txn, const Error& err,
                                             const store::Operation& operation, bool restore) {
  if (restore) {
    return {true, Error(Format("%s : Config operation failed. Error:- %v Operation: %+v",
                               "TXConfigOperationError", err, operation),
                        err)};
  }
  log::Get().Error(txn, "TXConfigOperationError",
                   "%s : Config operation failed. Error:- %v Operation: %+v",
                   "TXConfigOperationError", err, operation);
  // The empty error makes the caller see success, so the log entry above is all this function
  // leaves of the failure.
  return {false, Error()};
}

}  // namespace tarvex::operators
