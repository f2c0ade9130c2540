#pragma once

// The operator of "Configuration" operations in manifests of version "2.0": applies a JSON Patch
// document shipped in the package to one of the agent's JSON configuration files.

#include <string>
#include <utility>

#include "base/error.h"
#include "operators/operator.h"
#include "store/records.h"

namespace tarvex::operators {

// The whole files at `patchPath` and `targetPath`. The target is read first; the patch is not
// read when it fails. Failure: "error reading file: <path> with error: <read error>".
struct PatchFiles {
  std::string Target;
  std::string Patch;
};
Result<PatchFiles> readFiles(const std::string& patchPath, const std::string& targetPath);

// What patching `targetPath` with `patchPath` would write, without writing it: the engine's
// output (members sorted, four blanks per level, no final line break). `allowRemove` lets a
// "remove" of a missing member succeed. Failures read "error reading file: ...", "error while
// decoding patch JSON: <patch path> with error: ..." or "error while applying patch: <patch>
// with error: ...". An empty target file is an error of the engine.
Result<std::string> patchedText(const std::string& patchPath, const std::string& targetPath,
                                bool allowRemove);

// Patches the target file in place, with the configuration's AllowMissingPathOnRemove. The new
// content replaces the target through fsutil::WriteFileAtomic, so on any failure the target keeps
// its old bytes. Write failure: "error while writing modified JSON to file: <target> with error:
// <write error>".
Error patchJSON(const std::string& patchPath, const std::string& targetPath);

class JsonPatchOperator final : public Operator {
 public:
  JsonPatchOperator(store::Operation operation, std::string manifestPath)
      : Operation(std::move(operation)), ManifestPath(std::move(manifestPath)) {}

  // Checks the patch file against FileHash/FileHashType (a failed check always asks for a
  // restore, "TXConfigOperationChecksumError : ..."), then patches base/InstallationPath with
  // ManifestPath/Name whatever the Action says. A failed patch is
  // "TXConfigOperationError : Config operation failed. Error:- <cause> Operation: <operation>",
  // returned with the restore flag when RestoreOnFailure is set, else only logged (success).
  std::pair<bool, Error> Process(const std::string& txn, const std::string& baseFolder) override;

  const store::Operation Operation;
  const std::string ManifestPath;

 private:
  Error handleOperation(const std::string& baseFolder);
};

}  // namespace tarvex::operators
