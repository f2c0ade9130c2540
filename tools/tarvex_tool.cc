// tarvex-tool: lets a package author see what a configuration change of a package does to a
// configuration file before shipping it. It runs the program's own patch and merge code and
// writes nothing: it prints the bytes the program would put into the file, or the program's error
// text on standard error with exit status 1.
//
//   tarvex-tool patch FILE PATCHFILE [--allow-missing-remove]   (manifests of version 2.0)
//   tarvex-tool merge FILE DELTAFILE --action Add|Remove         (other manifests)
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/writer.h"
#include "log/log.h"
#include "operators/json_patch_operator.h"
#include "operators/merge_operator.h"

namespace {

using tarvex::Error;
using tarvex::Result;

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

int show(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
      std::fflush(stdout) != 0) {
    std::perror("tarvex-tool: standard output");
    return 1;
  }
  return 0;
}

int patch(const std::string& file, const std::string& patchFile, bool allowMissingRemove) {
  Result<std::string> text = tarvex::operators::patchedText(patchFile, file, allowMissingRemove);
  if (!text) return fail(text.error());
  return show(*text);
}

int merge(const std::string& file, const std::string& deltaFile, const std::string& action) {
  Result<const tarvex::operators::IMergeMode*> mode = tarvex::operators::ModeFor(action);
  if (!mode) return fail(mode.error());
  Result<nlohmann::json> merged = tarvex::operators::MergedConfig(deltaFile, file, **mode);
  if (!merged) return fail(merged.error());
  // The form the store writes configuration files in (store::WriteJSONFile); the tool's test
  // holds the two to the same bytes.
  return show(tarvex::json::Write(*merged,
                                  {.indent = "\t", .numbersAsDouble = true, .finalNewline = true}));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Shows what a package's configuration change would write into a configuration "
      "file, without changing it.",
      "tarvex-tool");
  app.require_subcommand(1);

  std::string file;
  std::string change;
  bool allowMissingRemove = false;
  std::string action;

  CLI::App* patchCmd =
      app.add_subcommand("patch", "Apply a JSON Patch file, as a manifest of version 2.0 does");
  patchCmd->add_option("FILE", file, "The configuration file")->required();
  patchCmd->add_option("PATCHFILE", change, "The JSON Patch file of the package")->required();
  patchCmd->add_flag("--allow-missing-remove", allowMissingRemove,
                     "A \"remove\" of a missing member succeeds (AllowMissingPathOnRemove)");

  CLI::App* mergeCmd = app.add_subcommand(
      "merge", "Merge a delta file in or take it out, as a manifest of another version does");
  mergeCmd->add_option("FILE", file, "The configuration file")->required();
  mergeCmd->add_option("DELTAFILE", change, "The delta file of the package")->required();
  mergeCmd->add_option("--action", action, "Add or Remove, as the operation's action")->required();

  CLI11_PARSE(app, argc, argv);

  // Nothing here is meant to log; should a file close fail, say so on standard error rather
  // than leave a log file behind.
  tarvex::log::Config logConfig;
  logConfig.Dest = tarvex::log::kStderr;
  logConfig.Level = tarvex::log::kWarn;
  (void)tarvex::log::Create(logConfig);

  if (*patchCmd) return patch(file, change, allowMissingRemove);
  return merge(file, change, action);
}
