#pragma once

// What the two configuration operators share: the digest check of their package file before
// anything changes, and the rule for a failed change.

#include <string>
#include <utility>

#include "base/error.h"
#include "store/records.h"

namespace tarvex::operators {

// Checks ManifestPath/Name against the operation's FileHash and FileHashType (an empty hash
// passes, an empty type means MD5). Failures read "TXConfigOperationChecksumError : Error while
// validating Checksum for operation: <operation>, Error : <error>" or
// "TXConfigOperationChecksumError : Checksum invalid for config operation: <operation>". A name
// outside the package is not checked here: the operation itself refuses it.
Error ValidateConfigFileChecksum(const store::Operation& operation,
                                 const std::string& manifestPath);

// A failed change `err`: "TXConfigOperationError : Config operation failed. Error:- <err>
// Operation: <operation>" with the restore flag when `restore`; otherwise the same text is only
// logged and the operation counts as done.
std::pair<bool, Error> ConfigOperationFailed(const std::string& txn, const Error& err,
                                             const store::Operation& operation, bool restore);

}  // namespace tarvex::operators
