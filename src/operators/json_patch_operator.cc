#include "operators/json_patch_operator.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <system_error>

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

// A fresh file beside the patch file, inside the extracted package (which only this run uses and
// which goes away with it), for the result to wait in until CopyFile puts it in place: the copy
// is what makes the replacement crash-safe and keeps the target's bits and owner. A shared
// temporary folder would let other users read the configuration while it waits.
Result<std::string> stage(const std::string& patchPath, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::string path = (std::filesystem::path(patchPath).parent_path() /
                      Format(".tarvex-patch-%d-%d.json", rd(), counter.fetch_add(1)))
                         .string();
  // 0766 is what a target created by this write gets (CopyFile passes the bits on).
  Result<platform::File> file =
      platform::File::Open(path, platform::File::Mode::kCreateNew, 0766, true);
  if (!file) return file.error();
  Error err = file->WriteAll(text.data(), text.size());
  if (Error closed = file->Close(); !err) err = closed;
  if (err) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return err;
  }
  return path;
}

Error writeOver(const std::string& txn, const std::string& patchPath, const std::string& targetPath,
                const std::string& text) {
  Result<std::string> staged = stage(patchPath, text);
  if (!staged) return staged.error();
  Error err = fsutil::CopyFile(txn, *staged, targetPath);
  std::error_code ignored;
  std::filesystem::remove(*staged, ignored);
  return err;
}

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
  Result<std::string> out =
      jsonpatch::ApplyIndentAllowRemove(*patch, files->Target, kIndent, allowRemove);
  if (!out) {
    return Error(
        Format("error while applying patch: %+v with error: %s", *patch, out.error().message()),
        out.error());
  }
  return out;
}

Error patchJSON(const std::string& txn, const std::string& patchPath,
                const std::string& targetPath) {
  const config::Config& cfg = config::Current();
  Result<std::string> text = patchedText(patchPath, targetPath, cfg.AllowMissingPathOnRemove);
  if (!text) return text.error();
  if (Error e = writeOver(txn, patchPath, targetPath, *text); e) {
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

  Error err = handleOperation(txn, baseFolder);
  if (!err) return {false, Error()};
  return ConfigOperationFailed(txn, err, Operation, Operation.RestoreOnFailure);
}

Error JsonPatchOperator::handleOperation(const std::string& txn, const std::string& baseFolder) {
  auto patchPath = ResolveInside(ManifestPath, Operation.Name);
  if (!patchPath) return patchPath.error();
  auto targetPath = ResolveInside(baseFolder, Operation.InstallationPath);
  if (!targetPath) return targetPath.error();
  return patchJSON(txn, patchPath->string(), targetPath->string());
}

}  // namespace tarvex::operators
