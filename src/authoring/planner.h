#pragma once

// What a package would do to an agent, shown before it ships. The program's own manifest engine
// runs the package against a scratch copy of the agent tree, in a temporary folder removed
// afterwards; whatever would reach beyond the tree is replaced by stand-ins that only record what
// they were asked: services are not stopped or started, no program of the package runs, nothing
// is downloaded and no web function is called. The real tree, its status database and the
// system's services are left alone.
//
// Process-wide state: while the plan runs, the working folder is the copy's program folder (the
// engine reaches the status database and the agent core's executable from there), waits go to a
// clock that does not sleep, and the operator, action and installer-log seams hold the
// stand-ins; all are put back before MakePlan returns. The configuration is loaded from the
// copy's "platform_tarvex_cfg.json" through the configuration service, which loads once per
// process: make one plan per process (tests reset it in between). The engine logs through the
// program's logger as usual; the caller decides where that goes. Main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace tarvex::authoring {

struct PlanOptions {
  std::string PackagePath;
  std::string AgentRoot;
  // The program's own folder in the agent tree, from which the engine runs.
  std::string ProgramFolder = "tarvex";
  // The package row's type ("package-vendor", "LRP", ...); empty takes the manifest's "type".
  std::string PackageType;
  // Plans the uninstall operations, as for a row whose operation is "uninstall".
  bool Uninstall = false;
  // The endpoint's system for the system checks; this machine's when absent.
  std::optional<store::OS> OS;
};

// One change of the agent tree, paths relative to the agent root with "/" separators.
struct FileChange {
  enum class Kind { kAdded, kFolderAdded, kReplaced, kChanged, kRemoved, kFolderRemoved, kRenamed };
  Kind kind = Kind::kChanged;
  std::string path;
  std::string from;  // kRenamed: the earlier path
  // Contents where the plan read them (regular files up to kKeptBytes): before the change, and
  // after it.
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::uintmax_t size = 0;  // after the change, for regular files
};

// Files larger than this are listed with their size only.
inline constexpr std::uintmax_t kKeptBytes = std::uintmax_t{1} << 20;

struct PlanStep {
  enum class Kind {
    kRan,         // the engine handed the operation to its operator
    kSkipped,     // skipped: a failed template, or not for the endpoint's system
    kNotReached,  // the package stopped before it
    kRestore,     // undoing the package after a failure
  };
  Kind kind = Kind::kRan;
  std::string title;  // "operations[2]: File Add bin/tool.exe"
  std::string note;   // why skipped or not reached
  // What would be asked of the system, in order: services, programs, downloads, web functions,
  // installer logs.
  std::vector<std::string> actions;
  std::vector<FileChange> changes;
  Error error;           // the operation's failure
  bool restore = false;  // the failure makes the engine undo the package
};

struct Plan {
  std::string PackageName;
  std::string PackageVersion;
  std::string ManifestVersion;
  std::string PackageType;
  bool Uninstall = false;
  // Where the package runs in an installation, the configuration used, anything left out of the
  // copy.
  std::vector<std::string> Notes;
  // The restore point: each backed-up file and its copy.
  std::vector<std::pair<std::string, std::string>> Backup;
  std::vector<PlanStep> Steps;
  // The package row's final status and, for a failure, its text.
  std::string Status;
  std::string StatusText;
  // The program's own package asking to stop the whole installation after it.
  bool StopsInstallation = false;
  // The tree after the package compared with the tree before it.
  std::vector<FileChange> Net;
};

// Fails only when the plan cannot be made at all (the agent root is not a folder, the copy or
// the temporary folder fails); a package the engine would fail is a plan with that outcome.
Result<Plan> MakePlan(const PlanOptions& options);

// The plan as text for the author (see docs/manifest.md).
std::string RenderPlan(const Plan& plan);

}  // namespace tarvex::authoring
