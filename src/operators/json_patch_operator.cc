/*
 * Applies a JSON patch from the package to a file in the agent tree. Process checks the digest
 * first, then handleOperation works out both paths and patchJSON writes the text that patchedText
 * computed from the two files. The target is written only after reading, decoding and applying
 * have all succeeded, so a bad patch leaves it as it was. Errors on the way are given context and
 * keep their cause.
 */
#include "operators/json_patch_operator.h"

#include "base/format.h"
#include "config/config.h"
#include "fsutil/file_utils.h"
#include "jsonpatch/patch.h"
#include "log/log.h"
#include "operators/config_common.h"
#include "operators/paths.h"
#include "platform/file.h"

namespace tarvex::operators {

namespace {

constexpr char kIndent[] = "    ";

}  // namespace

Result<PatchFiles> readFiles(const std::string& patchPath, const std::string& targetPath) {
  auto read = [](const std::string& path, std::string& into) {
    Result<std::string> bytes = platform::ReadWholeFile(path);
    if (!bytes) {
      return Error(Format("error reading file: %s with error: %s", path, bytes.error().message()),
                   bytes.error());
    }
    into = std::move(*bytes);
    return Error();
  };
  PatchFiles files;
  // The target is read first, so when neither file can be read the error names the target.
  if (Error e = read(targetPath, files.Target); e) return e;
  if (Error e = read(patchPath, files.Patch); e) return e;
  return files;
}

Result<std::string> patchedText(const std::string& patchPath, const std::string& targetPath,
                                bool allowRemove) {
  Result<PatchFiles> files = readFiles(patchPath, targetPath);
  if (!files) return files.error();
  Result<jsonpatch::Patch> patch = jsonpatch::DecodePatch(files->Patch);
  if (!patch) {
    return Error(Format("error while decoding patch JSON: %s with error: %s", patchPath,
                        patch.error().message()),
                 patch.error());
  }
  // Works on the text in memory and returns the whole document, indented by kIndent; the file on
  // disk is not touched here.
  Result<std::string> out =
      jsonpatch::ApplyIndentAllowRemove(*patch, files->Target, kIndent, allowRemove);
  if (!out) {
    return Error(
        Format("error while applying patch: %+v with error: %s", *patch, out.error().message()),
        out.error());
  }
  return out;
}

Error patchJSON(const std::string& patchPath, const std::string& targetPath) {
  const config::Config& cfg = config::Current();
  Result<std::string> text = patchedText(patchPath, targetPath, cfg.AllowMissingPathOnRemove);
  if (!text) return text.error();
  // 0766 is what a target created by this write gets.
  if (Error e = fsutil::WriteFileAtomic(targetPath, *text, 0766); e) {
    return Error(Format("error while writing modified JSON to file: %s with error: %s", targetPath,
                        e.message()),
                 e);
  }
  return Error();
}

std::pair<bool, Error> JsonPatchOperator::Process(const std::string& txn,
                                                  const std::string& baseFolder) {
  log::Get().Info(txn, "Starting processing jsonPatch operator: %+v", Operation);

  // A failed digest check asks for a restore whatever RestoreOnFailure says.
  if (Error e = ValidateConfigFileChecksum(Operation, ManifestPath); e) return {true, e};

  Error err = handleOperation(baseFolder);
  if (!err) return {false, Error()};
  // RestoreOnFailure is handed over as the operation gives it, without the RestoreWanted check on
  // the package type that the file operator makes.
  return ConfigOperationFailed(txn, err, Operation, Operation.RestoreOnFailure);
}

Error JsonPatchOperator::handleOperation(const std::string& baseFolder) {
  auto patchPath = ResolveInside(ManifestPath, Operation.Name);
  if (!patchPath) return patchPath.error();
  // InstallationPath names the target file itself, and Name only the patch: "p.json" with
  // "conf/a.json" patches conf/a.json below the base folder.
  auto targetPath = ResolveInside(baseFolder, Operation.InstallationPath);
  if (!targetPath) return targetPath.error();
  return patchJSON(patchPath->string(), targetPath->string());
}

}  // namespace tarvex::operators
