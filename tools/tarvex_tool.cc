// tarvex-tool: lets a package author check a package before it reaches endpoints, using the
// program's own code.
//
//   tarvex-tool patch FILE PATCHFILE [--allow-missing-remove]   (manifests of version 2.0)
//   tarvex-tool merge FILE DELTAFILE --action Add|Remove         (other manifests)
//       The bytes the program would write into FILE; nothing is written. The program's error
//       text on standard error and status 1 when it would fail.
//   tarvex-tool validate PACKAGE.zip [--os NAME [--os-type T] [--os-version V]]
//                                    [--agent-version V] [--json]
//       Every problem the program would find in the package, one line each
//       ("error: manifest.json: operations[3].name: ..."), or a JSON array with --json. Status 0
//       without errors, 1 with.
//   tarvex-tool plan PACKAGE.zip --root AGENT_ROOT [--type TYPE] [--uninstall] [--os ...]
//       What the package would do to that agent tree, worked out on a scratch copy of it.
//   tarvex-tool pack FOLDER -o PACKAGE.zip [--digest MD5|SHA1|SHA256]
//       The package archive of a folder, digests filled in; the check's findings as validate
//       prints them, and status 1 with nothing written when it finds an error.
//   tarvex-tool status [--root AGENT_ROOT | --db FILE] [--version V] [--log [--log-file F]]
//                      [--json]
//       What an installation did, read from the status database (and its log) on an endpoint,
//       writing nothing. Status 1 with one line on standard error when it cannot be read.
//
// Status 2 for a command line that cannot be read.
#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/findings.h"
#include "authoring/package_validator.h"
#include "authoring/packer.h"
#include "authoring/planner.h"
#include "base/error.h"
#include "json/writer.h"
#include "log/log.h"
#include "operators/json_patch_operator.h"
#include "operators/merge_operator.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/std_streams.h"
#include "support/log_lines.h"
#include "support/status_report.h"

namespace {

using tarvex::Error;
using tarvex::Result;

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

// The bytes of a file as the program would write it, unchanged by the system on their way out.
int show(std::string_view bytes) {
  tarvex::platform::UseBinaryStandardOutput();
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

std::string findingLines(const std::vector<tarvex::authoring::Finding>& findings) {
  std::string text;
  for (const auto& f : findings) text += tarvex::authoring::FormatFinding(f) + "\n";
  return text;
}

int validate(const std::string& package, const tarvex::authoring::EndpointFacts& facts,
             bool asJson) {
  std::vector<tarvex::authoring::Finding> findings =
      tarvex::authoring::ValidatePackage(package, facts);
  const std::string text =
      asJson ? tarvex::authoring::FindingsJSON(findings) : findingLines(findings);
  if (int status = show(text); status != 0) return status;
  return tarvex::authoring::HasErrors(findings) ? 1 : 0;
}

int pack(const tarvex::authoring::PackOptions& options) {
  Result<tarvex::authoring::PackOutcome> outcome = tarvex::authoring::Pack(options);
  if (!outcome) return fail(outcome.error());
  // The findings first, worded as validate words them, then what was done.
  std::string text = findingLines(outcome->Findings);
  if (outcome->Written) {
    for (const auto& filled : outcome->Filled) {
      text += tarvex::Format("filled: %s: %s of %q%s\n", filled.Location, filled.Type, filled.File,
                             filled.TypeAdded ? " (fileHashType added)" : "");
    }
    text += tarvex::Format("packed %d files into %s\n", outcome->Files, options.Output);
  } else {
    text += tarvex::Format("not packed: the installer would refuse the package; %s not written\n",
                           options.Output);
  }
  if (int status = show(text); status != 0) return status;
  return tarvex::authoring::HasErrors(outcome->Findings) ? 1 : 0;
}

struct StatusOptions {
  std::string root;
  std::string database;
  std::string logFile;
  tarvex::support::StatusQuery query;
  bool log = false;
  bool asJson = false;
};

int status(StatusOptions options) {
  namespace fs = std::filesystem;
  // The program's own layout: the database in <root>/db, its log beside it in <root>/tarvex; a
  // database named alone stands for the root above its folder.
  const fs::path root = !options.root.empty() ? fs::path(options.root)
                        : !options.database.empty()
                            ? fs::path(options.database).parent_path() / ".."
                            : fs::path("..");
  options.query.DatabasePath = !options.database.empty()
                                   ? options.database
                                   : (root / "db" / "agent_packages_status.db").string();
  Result<tarvex::support::StatusReport> report = tarvex::support::ReadStatus(options.query);
  if (!report) return fail(report.error());
  if (options.log) {
    const std::string logFile =
        !options.logFile.empty()
            ? options.logFile
            : (root / "tarvex" / "platform-tarvex.log").lexically_normal().string();
    if (report->Installation.TransactionID.empty()) {
      return fail(
          Error(tarvex::Format("installation %s has no transaction ID: its log lines "
                               "cannot be told apart",
                               report->Installation.Version)));
    }
    auto lines = tarvex::support::TransactionLogLines(logFile, report->Installation.TransactionID);
    if (!lines) return fail(lines.error());
    report->Log = std::move(*lines);
  }
  if (options.asJson) return show(tarvex::support::StatusJSON(*report));
  using tarvex::platform::StandardStream;
  tarvex::support::RenderOptions render;
  render.Width = tarvex::platform::TerminalColumns(StandardStream::kOutput);
  // Output into a file or pipe keeps every cell whole, unless a width is asked for as shells do.
  if (render.Width == 0) {
    const std::string columns = tarvex::platform::GetEnv("COLUMNS").value_or("");
    std::from_chars(columns.data(), columns.data() + columns.size(), render.Width);
  }
  render.Colour = tarvex::platform::EnableColours(StandardStream::kOutput);
  return show(tarvex::support::RenderStatus(*report, render));
}

int plan(const tarvex::authoring::PlanOptions& options) {
  Result<tarvex::authoring::Plan> made = tarvex::authoring::MakePlan(options);
  if (!made) return fail(made.error());
  return show(tarvex::authoring::RenderPlan(*made));
}

// The endpoint's system, from --os, --os-type and --os-version.
struct SystemOptions {
  std::string name;
  std::string type = "windows";
  std::string version;
  CLI::Option* given = nullptr;

  void add(CLI::App* cmd) {
    given = cmd->add_option("--os", name,
                            "The endpoint's system name (as it reports it, e.g. \"Windows 10 "
                            "Enterprise\"), for the system checks");
    cmd->add_option("--os-type", type, "The endpoint's system type")
        ->default_str("windows")
        ->needs(given);
    cmd->add_option("--os-version", version, "The endpoint's system version")->needs(given);
  }
  std::optional<tarvex::store::OS> facts() const {
    if (given == nullptr || given->count() == 0) return std::nullopt;
    return tarvex::store::OS{name, type, version};
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Checks a package before it reaches endpoints, with the program's own code: what is wrong "
      "with it, what it would do to an agent, what a configuration change would write.",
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

  std::string package;
  std::string agentVersion;
  bool asJson = false;
  auto version = [](const std::string& v) -> std::string {
    tarvex::Error err = tarvex::authoring::CheckVersionText(v);
    return err ? "not an agent version: " + err.message() : std::string();
  };
  CLI::App* validateCmd = app.add_subcommand(
      "validate",
      "Report every problem the program would find in a package (status 1 if any "
      "is an error)");
  validateCmd->add_option("PACKAGE", package, "The package archive (.zip)")->required();
  SystemOptions validateSystem;
  validateSystem.add(validateCmd);
  validateCmd
      ->add_option("--agent-version", agentVersion,
                   "The endpoint's agent core version, for the minimum agent version")
      ->check(version);
  validateCmd->add_flag("--json", asJson,
                        "Print the findings as a JSON array of {severity, location, message}");

  tarvex::authoring::PlanOptions planOptions;
  CLI::App* planCmd = app.add_subcommand(
      "plan", "Show what a package would do to an agent tree, worked out on a scratch copy");
  planCmd->add_option("PACKAGE", planOptions.PackagePath, "The package archive (.zip)")->required();
  planCmd->add_option("--root", planOptions.AgentRoot, "The agent root (installation folder)")
      ->required();
  planCmd->add_option("--type", planOptions.PackageType,
                      "The package's type in the installation (default: the manifest's type)");
  planCmd->add_flag("--uninstall", planOptions.Uninstall, "Plan the uninstall operations");
  planCmd
      ->add_option("--program-folder", planOptions.ProgramFolder,
                   "The installer's own folder under the agent root")
      ->default_str("tarvex");
  SystemOptions planSystem;
  planSystem.add(planCmd);

  tarvex::authoring::PackOptions packOptions;
  CLI::App* packCmd = app.add_subcommand(
      "pack",
      "Make a package archive of a folder, with the digests of the files it adds filled in "
      "(status 1, nothing written, if the check finds an error)");
  packCmd
      ->add_option("FOLDER", packOptions.Folder, "The folder holding manifest.json and the files")
      ->required();
  packCmd->add_option("-o,--output", packOptions.Output, "The package archive to write (.zip)")
      ->required();
  packCmd
      ->add_option("--digest", packOptions.DigestType,
                   "Digest type for operations whose manifest states none")
      ->check(CLI::IsMember({"MD5", "SHA1", "SHA256"}, CLI::ignore_case))
      ->default_str("SHA256");

  StatusOptions statusOptions;
  CLI::App* statusCmd = app.add_subcommand(
      "status", "Show what an installation did on an endpoint, from its status rows (and log)");
  CLI::Option* rootOption = statusCmd->add_option(
      "--root", statusOptions.root,
      "The agent root (default \"..\", as the program sees it from its own folder)");
  statusCmd
      ->add_option("--db", statusOptions.database,
                   "The status database file (default <root>/db/agent_packages_status.db)")
      ->excludes(rootOption);
  statusCmd->add_option("--version", statusOptions.query.Version,
                        "The installation (manifest version); default the newest");
  CLI::Option* logFlag =
      statusCmd->add_flag("--log", statusOptions.log,
                          "Also show the installation's log lines, rotated backups included");
  statusCmd
      ->add_option("--log-file", statusOptions.logFile,
                   "The program's log (default <root>/tarvex/platform-tarvex.log)")
      ->needs(logFlag);
  statusCmd->add_flag("--json", statusOptions.asJson,
                      "Print the report as JSON (docs/support.md describes it)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is not an error; every other command line the tool cannot take is status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // The engine logs as it does on an endpoint; here only a failure of the tool itself matters,
  // and that is said on standard error rather than left in a log file.
  tarvex::log::Config logConfig;
  logConfig.Dest = tarvex::log::kStderr;
  logConfig.Level = *planCmd ? tarvex::log::kOff : tarvex::log::kWarn;
  (void)tarvex::log::Create(logConfig);

  if (*patchCmd) return patch(file, change, allowMissingRemove);
  if (*mergeCmd) return merge(file, change, action);
  if (*validateCmd) return validate(package, {validateSystem.facts(), agentVersion}, asJson);
  if (*packCmd) return pack(packOptions);
  if (*statusCmd) return status(statusOptions);
  planOptions.OS = planSystem.facts();
  return plan(planOptions);
}
