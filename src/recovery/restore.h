#pragma once

// Undoing a failed package from its restore point (restore_lists.h): services it stopped are
// started and ones it started are stopped (latest first), files it created are deleted, backup
// copies are moved back over the originals and renamed files get their earlier names back;
// then the folders the package created are removed when nothing is left in them.

#include <string>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace tarvex::recovery {

// Runs the four steps in that order, each over its whole list whatever failed before, and
// returns every failure chained into one error (none when all went well). The lists are not
// changed. Service reversals go through operators::NewOperator with a copy of `status`.
// Folders in the new-file list are removed last, deepest first and only when empty, after the
// files and the moves back that may have emptied them.
Error RestorePackage(const std::string& txn, const std::string& baseFolder,
                     const store::PackageManifest& manifest, const std::string& manifestPath,
                     const store::PackageInstallationStatus& status);

// Folds `errors` into `previous` in order: the first error found becomes the accumulated one,
// each later one gives "TXRestoreError: <accumulated %+v> \n\n <new %+v>" (with real line
// breaks). Empty entries are skipped.
Error combineErrors(const std::vector<Error>& errors, Error previous);

}  // namespace tarvex::recovery
