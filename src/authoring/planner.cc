#include "authoring/planner.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "authoring/scratch.h"
#include "authoring/unified_diff.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/seam.h"
#include "config/config.h"
#include "config/run_settings.h"
#include "config/service_init.h"
#include "fsutil/archive.h"
#include "fsutil/os_info.h"
#include "manifest/service.h"
#include "manifest/validator.h"
#include "manifest/vendor_logs.h"
#include "net/download_actions.h"
#include "operators/execute.h"
#include "operators/file_operator.h"
#include "operators/json_patch_operator.h"
#include "operators/merge_operator.h"
#include "operators/operator.h"
#include "operators/paths.h"
#include "operators/service_operator.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "recovery/restore_point.h"
#include "restore_lists/restore_lists.h"
#include "store/database.h"

namespace tarvex::authoring {
namespace {

namespace fs = std::filesystem;

constexpr char kTxn[] = "plan";
// Resolved against the working directory, so MakePlan must be standing in the program folder when
// it hands this to the engine; from there it names the folder above.
constexpr char kBaseFolder[] = "../";
constexpr char kConfigFile[] = "platform_tarvex_cfg.json";

// ---- the tree as the file system shows it ----

struct Node {
  fs::file_type type = fs::file_type::none;
  std::uintmax_t size = 0;
  fs::file_time_type mtime{};
  std::string link;
  // Equality over all four fields decides both whether a file changed and whether a removed and an
  // added file are one renamed file. A link compares by its target text, so pointing it elsewhere
  // counts as a change.
  bool operator==(const Node&) const = default;
};
using Snapshot = std::map<std::string, Node>;

// The status database (and its journal) is where the engine keeps its records, not part of
// what the package changes.
bool IsStatusDatabase(const std::string& relative) {
  // The engine's path starts from the program folder, while snapshot keys start from the agent
  // root, so the leading ".." is taken off: "../a/b.db" would become "a/b.db".
  static const std::string database =
      fs::path(store::kStatusDBPath).lexically_relative("..").generic_string();
  // A prefix test, so that a journal named after the database with a suffix is left out as well.
  return relative.starts_with(database);
}

// Every entry below `tree` (links not followed), keyed by its "/"-separated relative path. Only
// files carry a size and time: a folder's time moves with every change inside it.
Snapshot Snap(const fs::path& tree) {
  Snapshot out;
  std::error_code ec;
  // A failure to advance sets ec and ends the walk, and the entries gathered up to then are
  // returned as the snapshot.
  for (fs::recursive_directory_iterator it(tree, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::string relative = it->path().lexically_relative(tree).generic_string();
    if (IsStatusDatabase(relative)) continue;
    Node node;
    // Kept apart from ec, which the loop condition tests: one entry that cannot be examined must
    // not end the whole walk.
    std::error_code entryEc;
    node.type = it->symlink_status(entryEc).type();
    if (node.type == fs::file_type::regular) {
      node.size = it->file_size(entryEc);
      node.mtime = it->last_write_time(entryEc);
    } else if (node.type == fs::file_type::symlink) {
      node.link = fs::read_symlink(it->path(), entryEc).string();
    }
    out.emplace(std::move(relative), std::move(node));
  }
  return out;
}

// Contents worth keeping for a diff: a regular file of at most kKeptBytes. The link itself is
// examined, not its target, so a link gives nothing. When the size cannot be read, file_size
// returns the largest value of its type, which the limit also turns away.
std::optional<std::string> ReadKept(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || fs::file_size(path, ec) > kKeptBytes) {
    return std::nullopt;
  }
  Result<std::string> bytes = platform::ReadWholeFile(path.string());
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

bool Below(const std::string& path, const std::string& folder) {
  // The slash must follow the folder's name directly, so "a/bc" is not below "a/b", and a folder
  // is not below itself.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// What changed from `a` to `b`. A file gone and a file come with the same size and time in one
// step is a rename (a rename keeps both); what was inside a removed folder is not listed apart.
// `before` holds contents read before the step, by path.
std::vector<FileChange> Changes(const Snapshot& a, const Snapshot& b, const fs::path& tree,
                                const std::map<std::string, std::string>& before,
                                FileChange::Kind modified) {
  std::vector<FileChange> out;
  std::vector<std::string> removed;
  std::vector<std::string> added;
  for (const auto& [path, node] : a) {
    auto there = b.find(path);
    // A path whose type changed, say a file that became a folder, goes into both lists, so it
    // shows as a removal and an addition instead of a modification.
    if (there == b.end() || there->second.type != node.type) removed.push_back(path);
  }
  for (const auto& [path, node] : b) {
    auto was = a.find(path);
    if (was == a.end() || was->second.type != node.type) {
      added.push_back(path);
    } else if (!(was->second == node) && node.type != fs::file_type::directory) {
      FileChange c;
      c.kind = modified;
      c.path = path;
      c.size = node.size;
      if (auto it = before.find(path); it != before.end()) c.before = it->second;
      c.after = ReadKept(tree / path);
      out.push_back(std::move(c));
    }
  }
  // Targets already claimed by a rename. If two files with equal size and time are gone, each
  // needs a target of its own, and a claimed target must not be listed again as added.
  std::set<std::string> renamedTo;
  std::vector<std::string> removedFolders;
  for (const std::string& path : removed) {
    // The map's order puts a folder before its contents, so the folder is already known here. All
    // removed folders are searched, not just the latest, because other names can sort between:
    // "a-b" comes after "a" but before "a/x".
    if (std::any_of(removedFolders.begin(), removedFolders.end(),
                    [&](const std::string& f) { return Below(path, f); })) {
      continue;
    }
    const Node& gone = a.at(path);
    FileChange c;
    c.path = path;
    if (gone.type == fs::file_type::directory) {
      c.kind = FileChange::Kind::kFolderRemoved;
      removedFolders.push_back(path);
    } else {
      c.kind = FileChange::Kind::kRemoved;
      if (auto it = before.find(path); it != before.end()) c.before = it->second;
      if (gone.type == fs::file_type::regular) {
        // The first unclaimed match in path order wins. The change is then filed under the new
        // path, with the old one in `from`; without a match it stays a plain removal. Links and
        // folders are not matched this way.
        for (const std::string& to : added) {
          const Node& come = b.at(to);
          if (come == gone && !renamedTo.count(to)) {
            c.kind = FileChange::Kind::kRenamed;
            c.from = path;
            c.path = to;
            c.size = come.size;
            c.after = ReadKept(tree / to);
            renamedTo.insert(to);
            break;
          }
        }
      }
    }
    out.push_back(std::move(c));
  }
  for (const std::string& path : added) {
    if (renamedTo.count(path)) continue;
    const Node& come = b.at(path);
    FileChange c;
    c.path = path;
    c.kind = come.type == fs::file_type::directory ? FileChange::Kind::kFolderAdded
                                                   : FileChange::Kind::kAdded;
    c.size = come.size;
    if (come.type == fs::file_type::regular) c.after = ReadKept(tree / path);
    out.push_back(std::move(c));
  }
  // Stable, because a path whose type changed has two entries with the same key, and its removal
  // must stay ahead of its addition.
  std::stable_sort(out.begin(), out.end(),
                   [](const FileChange& x, const FileChange& y) { return x.path < y.path; });
  return out;
}

// ---- what the engine asks for ----

std::string Joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  return folder + "/" + name;
}

std::string Describe(const store::Operation& op, bool patch) {
  if (op.Type == "Service") {
    return Format("Service %s %s", op.Action,
                  op.BaseService ? std::string("(the agent core's service)") : op.Name);
  }
  if (op.Type == "Configuration") {
    return Format("Configuration %s %s with %s", patch ? std::string("patch") : op.Action,
                  op.InstallationPath, op.Name);
  }
  if (op.Type == "File") {
    if (op.Action == "Rename") {
      // The new name is shown bare, without the folder: "a.json" in "conf" gives "File Rename
      // conf/a.json to b.json".
      return Format("File Rename %s to %s", Joined(op.InstallationPath, op.Name), op.NewFileName);
    }
    if (op.Action == "Add" || op.Action == "Remove") {
      return Format("File %s %s", op.Action, Joined(op.InstallationPath, op.Name));
    }
    if (op.Action == "WebFunction" && op.Name.empty()) {
      return Format("File WebFunction %s/%s", op.WebFunction.Provider, op.WebFunction.Name);
    }
  }
  return Format("%s %s %s", op.Type, op.Action, op.Name);
}

// A clock whose waits return at once: nothing the plan stands in for needs the time to pass.
class NoWaitClock final : public platform::Clock {
 public:
  explicit NoWaitClock(platform::Clock& real) : real_(real) {}
  // Still the real time, so time stamps the engine takes from this clock stay ordinary; only the
  // waiting is dropped.
  Time Now() override { return real_.Now(); }
  void Sleep(std::chrono::nanoseconds) override {}

 private:
  platform::Clock& real_;
};

// One operator call as it happened.
struct Ran {
  std::optional<std::size_t> index;  // in the operation list; none for the restore
  PlanStep step;
};

// Keeps one Ran for each operator call and matches calls to manifest operations purely by their
// order. `expect` must come before the first call; after that each call goes through `begin`, any
// number of `record`s and `end`. Wrapped operators hold a reference to the recorder, so it has to
// outlive them.
class Recorder {
 public:
  Recorder(fs::path tree, fs::path programDir, bool patch)
      : tree_(std::move(tree)), programDir_(std::move(programDir)), patch_(patch) {}

  // Takes the indices of the operations predicted to reach an operator, in the order they will
  // run. With {0, 2}, the first call is taken for operation 0, the second for operation 2, and a
  // third for part of the restore.
  void expect(std::string list, std::vector<std::size_t> indices) {
    list_ = std::move(list);
    expected_ = std::move(indices);
  }

  std::unique_ptr<operators::Operator> wrap(std::unique_ptr<operators::Operator> inner,
                                            const store::Operation& op);

  // What the stand-ins were asked, to the operation in progress (or the one that just ended:
  // the installer log is copied after its operation).
  void record(std::string action) {
    // An action recorded before the first operator call has no step to go to and is dropped.
    if (current_) {
      ran_[*current_].step.actions.push_back(std::move(action));
    } else if (!ran_.empty()) {
      ran_.back().step.actions.push_back(std::move(action));
    }
  }

  void begin(const store::Operation& op) {
    Ran r;
    // Once a call has asked for a restore, or the expected operations are used up, each further
    // call belongs to the restore. The switch is one-way: nothing sets restoring_ back to false.
    if (!restoring_ && cursor_ < expected_.size()) {
      r.index = expected_[cursor_++];
      r.step.title = Format("%s[%d]: %s", list_, *r.index, Describe(op, patch_));
    } else {
      restoring_ = true;
      r.step.kind = PlanStep::Kind::kRestore;
      r.step.title = "restore: " + Describe(op, patch_);
    }
    ran_.push_back(std::move(r));
    current_ = ran_.size() - 1;
    // Taken before the operator runs; `end` compares the tree with it.
    before_ = Snap(tree_);
    contents_.clear();
    // The operators change only the paths their operation names; those are read now so that a
    // change can be shown line by line.
    auto keep = [&](const Result<fs::path>& path) {
      if (!path.ok()) return;
      std::string relative = path->lexically_relative(tree_).generic_string();
      if (auto bytes = ReadKept(*path)) {
        // Three maps with different lifetimes: emplace keeps the earliest contents for the net
        // change, assignment keeps the newest for the restore step, and contents_ serves this step
        // only. The last one may take the bytes by move, since the other two have copied them.
        firstSeen_.emplace(relative, *bytes);
        latest_[relative] = *bytes;
        contents_[relative] = std::move(*bytes);
      }
    };
    // Three readings of the operation's paths: the named file in its folder, the installation path
    // as a file itself (what a Configuration step changes), and the new name of a rename. Paths
    // that do not resolve inside the tree, or hold nothing readable, are passed over.
    keep(operators::ResolveInside(tree_, {op.InstallationPath, op.Name}));
    keep(operators::ResolveInside(tree_, op.InstallationPath));
    keep(operators::ResolveInside(tree_, {op.InstallationPath, op.NewFileName}));
  }

  // Closes the step opened by `begin`: works out its changes, stores the operator's answer and
  // hands the new snapshot on as the latest state. The first half of the answer says whether the
  // package must be undone, the second is the error, which may be set without the first.
  void end(const store::Operation& op, const std::pair<bool, Error>& result) {
    Snapshot after = Snap(tree_);
    PlanStep& step = ran_[*current_].step;
    step.changes =
        Changes(before_, after, tree_, contents_,
                op.Type == "File" ? FileChange::Kind::kReplaced : FileChange::Kind::kChanged);
    for (const FileChange& c : step.changes) {
      if (c.after) {
        latest_[c.path] = *c.after;
      } else {
        // Forgetting the path matters when a file is gone or has grown past the kept size: older
        // contents would otherwise pass for the state before the restore.
        latest_.erase(c.path);
      }
    }
    step.error = result.second;
    step.restore = result.first;
    if (result.first) restoring_ = true;
    current_.reset();
    last_ = std::move(after);
    haveLast_ = true;
  }

  const fs::path& tree() const { return tree_; }
  const fs::path& programDir() const { return programDir_; }
  std::vector<Ran>& ran() { return ran_; }
  bool restoring() const { return restoring_; }
  const std::map<std::string, std::string>& firstSeen() const { return firstSeen_; }
  // The last contents read or written of each path the operations touched.
  const std::map<std::string, std::string>& latest() const { return latest_; }
  // The tree after the last operator call.
  const Snapshot* last() const { return haveLast_ ? &last_ : nullptr; }

  // A path as the engine names it (relative to the program's folder) against the agent root.
  std::string relative(const std::string& path) const {
    // Purely lexical, so the path need not exist. With the program folder "bin", "../conf/a.json"
    // becomes tree/bin/../conf/a.json and then "conf/a.json". An absolute path is only measured
    // against the tree.
    fs::path p(path);
    if (p.is_relative()) p = programDir_ / p;
    return p.lexically_normal().lexically_relative(tree_).generic_string();
  }

 private:
  fs::path tree_;
  fs::path programDir_;
  bool patch_;
  std::string list_;
  std::vector<std::size_t> expected_;
  std::size_t cursor_ = 0;
  bool restoring_ = false;
  std::vector<Ran> ran_;
  // Set from `begin` to `end`. An index rather than a pointer, since ran_ may move its elements as
  // it grows.
  std::optional<std::size_t> current_;
  Snapshot before_;
  Snapshot last_;
  bool haveLast_ = false;
  std::map<std::string, std::string> contents_;
  // Contents of each named path as read before the first operation that touched it; the old side
  // of the net change.
  std::map<std::string, std::string> firstSeen_;
  std::map<std::string, std::string> latest_;
};

// Brackets an operator with the recorder's begin and end, and passes its answer on unaltered, so
// the engine decides exactly as it would without the wrapper. It holds its own copy of the
// operation for the titles.
class RecordingOperator final : public operators::Operator {
 public:
  RecordingOperator(Recorder& recorder, std::unique_ptr<operators::Operator> inner,
                    store::Operation op)
      : recorder_(recorder), inner_(std::move(inner)), op_(std::move(op)) {}

  std::pair<bool, Error> Process(const std::string& txn, const std::string& baseFolder) override {
    recorder_.begin(op_);
    std::pair<bool, Error> result;
    try {
      result = inner_->Process(txn, baseFolder);
    } catch (...) {
      // The step has to be closed before the exception travels on, or later actions would still be
      // filed under it. It is noted as asking for a restore, so later calls are counted as part of
      // one.
      recorder_.end(op_, {true, Error("unexpected fault")});
      throw;
    }
    recorder_.end(op_, result);
    return result;
  }

 private:
  Recorder& recorder_;
  std::unique_ptr<operators::Operator> inner_;
  store::Operation op_;
};

std::unique_ptr<operators::Operator> Recorder::wrap(std::unique_ptr<operators::Operator> inner,
                                                    const store::Operation& op) {
  // Defined here rather than in the class because it needs the complete RecordingOperator, which
  // itself calls into Recorder.
  return std::make_unique<RecordingOperator>(*this, std::move(inner), op);
}

// Stands in for the service operator: the same choice of service and the same refusal of an
// unknown action, but no service is touched. A service the endpoint lacks would fail there.
class PlannedServiceOperator final : public operators::Operator {
 public:
  PlannedServiceOperator(Recorder& recorder, store::Operation op)
      : recorder_(recorder), op_(std::move(op)) {}

  std::pair<bool, Error> Process(const std::string&, const std::string&) override {
    // Pause and target come from the real operator's own helpers, so the plan names the service
    // and process the run would choose.
    const std::int64_t pause = operators::ServicePauseSeconds();
    const operators::ServiceTarget target = operators::TargetOf(op_);
    const std::string& service = target.service;
    if (op_.Action == "Stop") {
      recorder_.record(Format(
          "stop service %q (after a %d s pause: the service-control tool, the service manager, "
          "then killing %s; retried on a back-off until it is stopped)",
          service, pause, target.process));
      return {false, Error()};
    }
    if (op_.Action == "Start") {
      recorder_.record(
          Format("start service %q (after a %d s pause; retried on a back-off until it runs)",
                 service, pause));
      return {false, Error()};
    }
    // An unknown action fails and asks for the package to be undone, which makes the rest of the
    // plan show the restore.
    return {true, Error(Format("%s | %s | %s : %s for %s Service", "Internal", "Operational",
                               "TXServiceManagerError", op_.Action, op_.Name))};
  }

 private:
  Recorder& recorder_;
  store::Operation op_;
};

std::string Arguments(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& a : arguments) out += " " + Format("%q", a);
  return out;
}

// Stands in for the Execute action: the program is looked for where the action would start it,
// and not started.
Error PlannedExecute(Recorder& recorder, const std::string& baseFolder, const store::Operation& op,
                     const std::string& manifestPath,
                     const store::PackageInstallationStatus& status) {
  auto program = operators::ProgramPath(baseFolder, manifestPath, op.Name);
  Error missing;
  if (!program.ok()) {
    missing = program.error();
  } else if (platform::ProgramFileFor(program->string()).empty()) {
    missing = platform::PathError("fork/exec", program->string(), ENOENT);
  }
  if (missing) {
    // The two ways of running report a failed start differently: a plug-in call passes the error
    // on as it is, a plain run puts its own prefix before it.
    return op.ReadResult ? missing : Error(Format("ErrorFailedToStartCommand %+v", missing));
  }
  const int timeout = config::Current().FileExecutionTimeoutInSeconds;
  std::string how =
      op.ReadResult
          ? Format(" as a plug-in (%s; the installation variables it answers are kept)",
                   op.Input.empty() ? std::string("nothing sent") : Format("sent %q", op.Input))
          : std::string();
  // Tells where the program was found. If its path relative to the package folder is non-empty and
  // does not begin with "..", it came with the package; otherwise its place in the agent tree is
  // shown.
  const fs::path below = program->lexically_relative(fs::path(manifestPath).lexically_normal());
  const std::string where =
      !below.empty() && *below.begin() != ".."
          ? std::string("from the package folder")
          : Format("from the agent tree (%s)", recorder.relative(program->string()));
  recorder.record(Format(
      "run %s%s %s%s, under a time-out of %d s (%s); what it changes is not part of the plan",
      op.Name, Arguments(op.Arguments), where, how, timeout,
      status.Type == store::kTypeVendor ? "left running and counted a success past it"
                                        : "killed and failed past it"));
  return Error();
}

// Stands in for the Download and WebFunction actions: the address is worked out as the action
// would (a request the action could not address fails the same way), and nothing is sent.
Error PlannedDownload(Recorder& recorder, const store::Operation& op) {
  const store::WebFunction& fn = op.WebFunction;
  const net::DownloadOperation request = operators::DownloadRequest(op);
  // Settings still empty hold the placeholders put in by RunState, so an address can be shown even
  // when no run has supplied them.
  auto url = net::getURL(request, net::GetAgentSettings().EndpointID, config::Current());
  if (!url.ok()) return Error(Format("ErrFailedToGetRequestURL: %+v", url.error()));
  // Decides between a file and a variable: a Download action, or a web function with an
  // installation path, ends in a file; a web function without one ends in an environment variable.
  if (op.Action == "Download" || !fn.InstallationPath.empty()) {
    // The folder is taken from the program's folder, not from the agent root.
    fs::path folder = !op.InstallationPath.empty()
                          ? fs::path(op.InstallationPath)
                          : (fs::path("..") / fn.InstallationPath).lexically_normal();
    // An operation without a name takes it from the server's answer, which a plan does not have,
    // so a marker stands in its place.
    fs::path target =
        folder / (op.Name.empty() ? std::string("<name from the response>") : op.Name);
    std::string where = target.is_absolute() ? target.string() + " (outside the agent tree)"
                                             : recorder.relative(target.string());
    std::string type = AsciiUpper(TrimSpace(op.FileHashType));
    // Both a digest and a known type are needed. The type is trimmed and upper-cased first, so "
    // sha256 " counts; a digest with any other type is reported as not checked.
    bool checked = !op.FileHash.empty() && (type == "MD5" || type == "SHA1" || type == "SHA256");
    recorder.record(Format("download %s to %s (%s)", *url, where,
                           checked ? Format("checked against its %s digest", type)
                                   : std::string("not checked against a digest")));
    return Error();
  }
  recorder.record(
      Format("fetch the web function's value from %s into the environment variable %q%s; later "
             "templates that read it cannot be previewed",
             *url, fn.EnvironmentVariable, fn.ValueAs == "Base64" ? " (Base64-encoded)" : ""));
  return Error();
}

// Tells of the log copied after a vendor package's Execute step. It runs once that operator call
// has ended, so `record` files the line under the step that just finished. Other packages and
// actions are passed over, and unreadable log attributes give a line saying that nothing is
// copied.
void PlannedInstallerLogs(Recorder& recorder, const std::string& manifestPath,
                          const std::string& manifestFileName, const store::Operation& op,
                          const store::PackageInstallationStatus& status) {
  if (status.Type != store::kTypeVendor || op.Action != "Execute") return;
  auto attributes =
      manifest::getLogAttributes(kTxn, (fs::path(manifestPath) / manifestFileName).string());
  if (!attributes.ok()) {
    recorder.record(
        Format("copy no installer log into the package's status row (%v)", attributes.error()));
    return;
  }
  const fs::path file = manifest::InstallerLogFile(*attributes);
  recorder.record(Format(
      "copy the installer log %s (its %s %d bytes) into the package's status row",
      file.is_absolute() ? file.string() : recorder.relative(file.string()) + " in the agent tree",
      attributes->LogReadFromTail ? "last" : "first", attributes->PackageLogMaxSize));
}

// The process-wide values the engine reads that the plan sets for itself: the agent settings
// (placeholders where the run's command line would give the download address), and the
// restore-point lists, which a run leaves filled, and the backup copies a run has made, which
// the next plan, a run of its own, must not count as made by it. All are put back on every way
// out.
class RunState {
 public:
  // The settings are saved in the initialiser, before any placeholder goes in; only empty values
  // are replaced, so an address or ID already set is shown as it is. The destructor must run after
  // the engine is done and the backup list has been read, as it clears that list.
  RunState() : saved_(net::GetAgentSettings()) {
    recovery::ResetRunCopies();
    net::AgentSettings shown = saved_;
    if (shown.BaseURL.empty()) shown.BaseURL = "<base URL>";
    if (shown.EndpointID.empty()) shown.EndpointID = "<endpoint ID>";
    net::SetAgentSettings(shown);
  }
  ~RunState() {
    net::SetAgentSettings(saved_);
    recovery::Lists().Clear();
    recovery::ResetRunCopies();
  }
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

 private:
  net::AgentSettings saved_;
};

// Tells when a package of this type runs and in what state it finds the agent's services. A type
// other than vendor, LRP or SRP, an empty one included, gets the general text at the end.
std::string Where(const store::PackageInstallationStatus& record) {
  const std::string core = config::GetRunSettings().CoreServiceName;
  if (record.Type == store::kTypeVendor) {
    return Format(
        "A vendor package: it runs after the other packages of an installation, with "
        "the agent's services (%sManager, %s) started again; its first failing "
        "operation ends it.",
        core, core);
  }
  if (record.Type == store::kTypeLRP || record.Type == store::kTypeSRP) {
    return Format(
        "A %s package: it runs first in an installation, with the agent's services "
        "(%sManager, %s) stopped.",
        record.Type, core, core);
  }
  return Format(
      "It runs with the agent's services (%sManager, %s) stopped, after the LRP and SRP "
      "packages and before the vendor packages.",
      core, core);
}

}  // namespace

Result<Plan> MakePlan(const PlanOptions& options) {
  std::error_code ec;
  // Canonical, hence absolute: the root is read again at the end, when the working directory is
  // inside the copy, and the archive's path is compared with it part by part.
  const fs::path root = fs::canonical(options.AgentRoot, ec);
  if (ec || !fs::is_directory(root, ec)) {
    return Error(Format("%s: the agent root is not a folder", options.AgentRoot));
  }
  auto scratch = TempDir::Make();
  if (!scratch.ok()) return scratch.error();
  const fs::path tree = scratch->path() / "root";
  // The package is unpacked where the run unpacks it, beside its archive: an archive staged in
  // the agent tree lands in the copy, where its programs may be ones the tree shares with it.
  fs::path packageDir = scratch->path() / "package";
  std::optional<std::string> stagedAt;
  // The archive's path is resolved in the same way as the root, so that links do not hide that one
  // lies in the other. For a root /opt/agent and an archive /opt/agent/pkgs/a.zip, `below` is
  // "pkgs/a.zip" and the package is unpacked beside that place in the copy. A first part ".."
  // means outside, and the scratch folder is used.
  if (const fs::path archive = fs::weakly_canonical(fs::absolute(options.PackagePath, ec), ec);
      !ec) {
    const fs::path below = archive.lexically_relative(root);
    if (!below.empty() && below != "." && *below.begin() != "..") {
      packageDir = fsutil::ExtractFolderOf((tree / below).string());
      stagedAt = fs::path(fsutil::ExtractFolderOf(below.string())).generic_string();
    }
  }
  Plan plan;
  std::vector<std::string> leftOut;
  if (Error err = CopyTree(root, tree, leftOut)) {
    return Error(Format("copying the agent root: %v", err));
  }
  // Sorted so that the notes come in the same order whatever order the copy met the files in.
  std::sort(leftOut.begin(), leftOut.end());
  if (stagedAt) {
    plan.Notes.push_back(Format(
        "The package is unpacked in the agent tree at %s, as the run unpacks it beside its archive.",
        *stagedAt));
  }
  for (const std::string& s : leftOut) {
    plan.Notes.push_back(Format("Left out of the copy, so the plan may differ there: %s.", s));
  }
  const fs::path programDir = tree / options.ProgramFolder;
  fs::create_directories(programDir, ec);
  if (ec) return Error(Format("mkdir %s: %s", programDir.string(), ec.message()));

  store::PackageInstallationStatus record;
  record.Operation =
      std::string(options.Uninstall ? store::kOperationUninstall : store::kOperationInstall);
  plan.Uninstall = options.Uninstall;
  // Done before the working directory changes, because a relative package path is meant from the
  // caller's folder. It also follows the copy, as the target may lie in the copied tree.
  if (Error err = fsutil::Unzip(kTxn, options.PackagePath, packageDir.string())) {
    plan.Status = std::string(options.Uninstall ? store::kStatusUninstallFailure
                                                : store::kStatusInstallFailure);
    plan.StatusText = Format("%s : failed to unzip %s; error %+v", "TXFailedToUnzipError",
                             options.PackagePath, err);
    return plan;
  }
  // A read error does not end the plan here: the service still runs and settles the status, and
  // readErr later keeps the operations from being listed as steps.
  auto [manifest, readErr] =
      manifest::ReadManifest((packageDir / manifest::kManifestFileName).string());
  plan.PackageName = manifest.Name;
  plan.PackageVersion = manifest.Version;
  plan.ManifestVersion = manifest.ManifestVersion;
  record.Name = manifest.Name;
  // A type given in the options overrides the manifest's, and from here on it governs failure and
  // time-out handling through the record.
  record.Type = options.PackageType.empty() ? manifest.Type : options.PackageType;
  plan.PackageType = record.Type;

  // From here on the engine runs, standing in the copy.
  auto saved = ScopedWorkingDir::Enter(programDir);
  if (!saved.ok()) return saved.error();
  ScopedWorkingDir back(*saved);
  NoWaitClock clock(platform::GetClock());
  platform::ScopedClock clockGuard(clock);
  RunState runState;

  config::GetServiceInit().SetupOsArgs((programDir / kConfigFile).string(), "", {}, 1, 2);
  // A missing configuration file is noted apart from one that fails to load; neither stops the
  // plan.
  if (!fs::exists(programDir / kConfigFile, ec)) {
    plan.Notes.push_back(
        Format("No %s in the program folder: the installer's defaults apply.", kConfigFile));
  } else if (Error err = config::GetConfigService().InitConfig(kTxn)) {
    plan.Notes.push_back(Format("%s cannot be read: the installer's defaults apply (%v).",
                                kConfigFile, err.cause()));
  }
  (void)config::GetConfigService().InitConfig(kTxn);
  // Put in front so that it leads the notes, although others were added earlier.
  plan.Notes.insert(plan.Notes.begin(), Where(record));

  std::optional<Seam<fsutil::OSInfo()>::Override> system;
  // Set only when the options name a system. It must be in place before the prediction below and
  // stay through the run, so that both judge the operations against the same system.
  if (options.OS) system.emplace(fsutil::GetOSInfo, [os = *options.OS] { return os; });

  // Only the wording of the titles depends on this; which configuration operator is used is left
  // to the engine.
  const bool patch = manifest.ManifestVersion == "2.0";
  Recorder recorder(tree, programDir, patch);
  using Factory = Seam<operators::OperatorFactory>;
  // Each override is a local that lasts to the end of the function and captures the recorder by
  // reference, so the restore's operator calls are caught too. The file operator is the real one
  // and changes the copy.
  Factory::Override files(
      operators::NewFileOperator, [&](const store::Operation& op, const std::string& manifestPath,
                                      store::PackageInstallationStatus& status) {
        return recorder.wrap(std::make_unique<operators::FileOperator>(op, manifestPath, status),
                             op);
      });
  Factory::Override merges(
      operators::NewConfigOperator, [&](const store::Operation& op, const std::string& manifestPath,
                                        store::PackageInstallationStatus& status) {
        return recorder.wrap(std::make_unique<operators::ConfigOperator>(op, manifestPath, status),
                             op);
      });
  Factory::Override patches(
      operators::NewJsonPatchOperator,
      [&](const store::Operation& op, const std::string& manifestPath,
          store::PackageInstallationStatus&) {
        return recorder.wrap(std::make_unique<operators::JsonPatchOperator>(op, manifestPath), op);
      });
  Factory::Override services(
      operators::NewServiceOperator,
      [&](const store::Operation& op, const std::string&, store::PackageInstallationStatus&) {
        return recorder.wrap(std::make_unique<PlannedServiceOperator>(recorder, op), op);
      });
  decltype(operators::ExecuteFile)::Override programs(
      operators::ExecuteFile,
      [&](const std::string&, const std::string& baseFolder, const store::Operation& op,
          const std::string& manifestPath, const store::PackageInstallationStatus& status,
          store::InstallVariables&) {
        return PlannedExecute(recorder, baseFolder, op, manifestPath, status);
      });
  decltype(operators::Download)::Override downloads(
      operators::Download, [&](const std::string&, const store::Operation& op) {
        return PlannedDownload(recorder, op);
      });
  decltype(manifest::PopulateVendorInstallerLogs)::Override logs(
      manifest::PopulateVendorInstallerLogs,
      [&](const std::string&, const std::string& manifestPath, const std::string& manifestFileName,
          const store::Operation& op, store::PackageInstallationStatus& status) {
        PlannedInstallerLogs(recorder, manifestPath, manifestFileName, op, status);
      });

  // Which operations reach an operator, decided as the operation loops decide it, so that each
  // operator call can be told which operation it serves.
  const std::string listName = options.Uninstall ? "uninstallOperations" : "operations";
  const std::vector<store::Operation>& list =
      options.Uninstall ? manifest.UninstallOperations : manifest.Operations;
  // For four operations of which number 1 is for another system, expected becomes {0, 2, 3} and
  // skips holds 1. If the template of number 2 then fails and asks for a restore, expected is {0},
  // templateStop is 2, and number 3 is in neither, so it ends up as not reached.
  std::map<std::size_t, std::string> skips;
  std::vector<std::size_t> expected;
  std::optional<std::size_t> templateStop;
  for (std::size_t i = 0; i < list.size() && !templateStop; ++i) {
    // The template is filled in on a copy: the manifest's own operation stays as written for the
    // titles, and the system checks look at the filled-in values.
    store::Operation copy = list[i];
    if (Error err = manifest::templateOperation(copy)) {
      skips[i] = Format("its template fails (%v)", err);
      // A vendor package has its own rule for whether a failure undoes it; for the others the
      // operation's flag decides. Without a restore, the operation is merely skipped and the loop
      // goes on.
      bool restore = record.Type == store::kTypeVendor
                         ? operators::RestoreWanted(list[i], record.Type)
                         : list[i].RestoreOnFailure;
      if (restore) {
        skips[i] += ": the package stops here and is undone";
        templateStop = i;
      }
    } else if (manifest::ValidateOperatingSystem(copy.UnsupportedOS)) {
      skips[i] = "not for this system (unsupportedOS)";
    } else if (!copy.SupportedOnlyForOS.empty() &&
               manifest::ValideOnlyOnOS(copy.SupportedOnlyForOS)) {
      skips[i] = "not for this system (supportedOnlyForOS)";
    } else {
      expected.push_back(i);
    }
  }
  recorder.expect(listName, expected);

  // Taken after unpacking, so the package's own files in the agent tree do not count as changes it
  // makes.
  const Snapshot start = Snap(tree);
  manifest::DefaultTXService service(std::string(manifest::kManifestFileName), packageDir.string(),
                                     record);
  // The run itself, restore included. The recorder fills up meanwhile through the overrides, and
  // the tree is compared with `start` only once this returns.
  Error processErr = service.Process(kTxn, kBaseFolder);
  const Snapshot finish = Snap(tree);

  plan.Status = service.status().Status.str();
  // The trace is shown only for an outcome other than the two successes.
  if (plan.Status != store::kStatusInstallSuccess &&
      plan.Status != store::kStatusUninstallSuccess) {
    plan.StatusText = service.status().StackTrace;
  }
  plan.StopsInstallation = processErr.Is(manifest::kErrQuitInstallation);
  // Read while runState is still alive, since its destructor empties these lists.
  for (const recovery::BackupFile& copy : recovery::Lists().BackupFileList) {
    plan.Backup.emplace_back(recorder.relative(copy.OldName), recorder.relative(copy.NewName));
  }

  std::vector<Ran>& ran = recorder.ran();
  // With an unreadable or invalid manifest no operations are listed, because calling each of them
  // "not reached" would suggest that the package had begun.
  const bool engineRan = !readErr && plan.Status != store::kStatusInvalid;
  if (engineRan) {
    // Walks the manifest's list, not the recorded calls, so each operation gets a step in its own
    // order. `stopped` tells whether the engine had already given up by then.
    bool stopped = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto it = std::find_if(ran.begin(), ran.end(),
                             [&](const Ran& r) { return r.index && *r.index == i; });
      if (it != ran.end()) {
        // An operation that asks for a restore ends the package. In a vendor package any error
        // does, with or without a restore.
        stopped |= it->step.restore ||
                   (record.Type == store::kTypeVendor && static_cast<bool>(it->step.error));
        plan.Steps.push_back(std::move(it->step));
        continue;
      }
      PlanStep step;
      step.title = Format("%s[%d]: %s", listName, i, Describe(list[i], patch));
      // A predicted skip counts only if the engine got that far. After a stop, an operation for
      // another system is shown as not reached, not as skipped.
      if (auto skip = skips.find(i); skip != skips.end() && !stopped) {
        step.kind = PlanStep::Kind::kSkipped;
        step.note = skip->second;
        stopped = templateStop == i;
      } else {
        step.kind = PlanStep::Kind::kNotReached;
        step.note = "not reached: the package stopped before it";
      }
      plan.Steps.push_back(std::move(step));
    }
    // The restore: the services it reverses, then what it puts back in the tree.
    bool undone =
        templateStop.has_value() || std::any_of(plan.Steps.begin(), plan.Steps.end(),
                                                [](const PlanStep& s) { return s.restore; });
    // A package can be undone without a step that says so: a failing template never reaches an
    // operator, so templateStop is tested as well.
    if (undone) {
      PlanStep restore;
      restore.kind = PlanStep::Kind::kRestore;
      restore.title = "restore: the package is undone";
      for (Ran& r : ran) {
        // Calls without an index belong to the restore. Their actions are gathered into a single
        // step, and if more than one failed, the last error is the one kept.
        if (r.index) continue;
        for (std::string& a : r.step.actions) restore.actions.push_back(std::move(a));
        if (r.step.error) restore.error = r.step.error;
      }
      // What changed after the last operator call is the engine putting files back. If no operator
      // ran, the comparison begins at the state before the run.
      const Snapshot& from = recorder.last() ? *recorder.last() : start;
      restore.changes = Changes(from, finish, tree, recorder.latest(), FileChange::Kind::kChanged);
      plan.Steps.push_back(std::move(restore));
    }
  }
  // A file put back by a restore, or rewritten with its own bytes, is no change of the package:
  // the agent root itself holds the bytes it started with.
  for (FileChange& c :
       Changes(start, finish, tree, recorder.firstSeen(), FileChange::Kind::kChanged)) {
    if (c.kind == FileChange::Kind::kChanged) {
      std::optional<std::string> original = ReadKept(root / c.path);
      // A file restored from its backup may have a new time and so look changed; equal bytes take
      // it off the list. If either side cannot be read or is too large to keep, the file stays
      // listed.
      if (original && c.after && *original == *c.after) continue;
      if (original) c.before = std::move(original);
    }
    plan.Net.push_back(std::move(c));
  }
  return plan;
}

namespace {

// A single NUL byte makes contents binary for this purpose, and they are then summed up by size
// instead of a diff.
bool Textual(const std::string& bytes) { return bytes.find('\0') == std::string::npos; }

// Appends one change to `out`, indented by two spaces. Kinds that need no contents return from the
// switch; only replaced and changed files go on to the comparison and the diff.
void RenderChange(std::string& out, const FileChange& c, bool showDiff) {
  using Kind = FileChange::Kind;
  switch (c.kind) {
    case Kind::kAdded:
      out += Format("  add %s (%d bytes)\n", c.path, c.size);
      return;
    case Kind::kFolderAdded:
      out += Format("  add folder %s/\n", c.path);
      return;
    case Kind::kRemoved:
      out += Format("  remove %s\n", c.path);
      return;
    case Kind::kFolderRemoved:
      out += Format("  remove folder %s/ and everything in it\n", c.path);
      return;
    case Kind::kRenamed:
      out += Format("  rename %s to %s\n", c.from, c.path);
      return;
    case Kind::kReplaced:
    case Kind::kChanged:
      break;
  }
  const char* verb = c.kind == Kind::kReplaced ? "replace" : "change";
  // Tested ahead of showDiff, so a rewrite with equal bytes is named as such in the short form
  // too. It needs both sides: if one was not kept, the size line below is used.
  if (c.before && c.after && *c.before == *c.after) {
    out += Format("  rewrite %s with the same bytes\n", c.path);
    return;
  }
  if (!showDiff || !c.before || !c.after || !Textual(*c.before) || !Textual(*c.after)) {
    out += Format("  %s %s (%d bytes)\n", verb, c.path, c.size);
    return;
  }
  out += Format("  %s %s\n", verb, c.path);
  // The "a/" and "b/" prefixes follow the usual form of a unified diff. The text is then taken
  // apart line by line to indent it under its step.
  std::string diff = UnifiedDiff(*c.before, *c.after, "a/" + c.path, "b/" + c.path);
  std::size_t start = 0;
  while (start < diff.size()) {
    std::size_t end = diff.find('\n', start);
    out += "    " + diff.substr(start, end - start) + "\n";
    start = end + 1;
  }
}

}  // namespace

// Lays the plan out as text in a fixed order: package and notes, restore point, steps, outcome,
// net change. Empty sections say so in words, so a reader can tell nothing from something left
// out.
std::string RenderPlan(const Plan& plan) {
  std::string out =
      Format("Package %s%s: %s (manifest_version %q, type %q)\n",
             plan.PackageName.empty() ? std::string("(unnamed)") : plan.PackageName,
             plan.PackageVersion.empty() ? std::string() : " " + plan.PackageVersion,
             plan.Uninstall ? "uninstall" : "install", plan.ManifestVersion, plan.PackageType);
  for (const std::string& note : plan.Notes) out += "  " + note + "\n";
  out += "\nRestore point (copied aside before the operations):\n";
  if (plan.Backup.empty()) out += "  nothing\n";
  for (const auto& [file, copy] : plan.Backup) out += Format("  %s -> %s\n", file, copy);
  for (const PlanStep& step : plan.Steps) {
    out += "\n" + step.title;
    // The two `continue`s act on the loop over the steps, not on the switch: a skipped or
    // unreached step is its title and note, with no actions or changes. The other kinds only end
    // the title line here.
    switch (step.kind) {
      case PlanStep::Kind::kSkipped:
        out += " -- skipped: " + step.note + "\n";
        continue;
      case PlanStep::Kind::kNotReached:
        out += " -- " + step.note + "\n";
        continue;
      default:
        out += "\n";
    }
    for (const std::string& action : step.actions) out += "  " + action + "\n";
    for (const FileChange& change : step.changes) RenderChange(out, change, true);
    // A failed step does not get this line, as its error already tells what happened.
    if (step.actions.empty() && step.changes.empty() && !step.error) out += "  no change\n";
    if (step.error) {
      out += Format("  fails: %s\n", step.error.message());
      // Without this line the error did not ask for the package to be undone.
      if (step.restore) out += "  the engine stops the package here and undoes it\n";
    }
  }
  out += Format("\nOutcome: %s\n", plan.Status);
  if (!plan.StatusText.empty()) out += "  " + plan.StatusText + "\n";
  if (plan.StopsInstallation) out += "  The installation stops after this package.\n";
  out += "\nNet change to the agent tree:\n";
  if (plan.Net.empty()) out += "  none\n";
  // No diffs here; the steps above have already shown them, so the net change is a short list.
  for (const FileChange& change : plan.Net) RenderChange(out, change, false);
  return out;
}

}  // namespace tarvex::authoring
