// The plan of a package on a staged agent root, held against what the manifest engine then really
// does to a copy of the same root.

#include "authoring/planner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "authoring/scratch.h"
#include "authoring/unified_diff.h"
#include "base/format.h"
#include "config/config.h"
#include "config/service_init.h"
#include "fsutil/archive.h"
#include "fsutil/os_info.h"
#include "fsutil/test_support.h"
#include "manifest/service.h"
#include "operators/file_operator.h"
#include "operators/operator.h"
#include "restore_lists/restore_lists.h"
#include "store/status_store.h"
#include "testing/agent_core.h"
#include "testing/fake_clock.h"
#include "testing/fake_systemctl.h"
#include "testing/platform_facts.h"
#include "testing/zip_builder.h"

namespace tarvex::authoring {
namespace {

namespace fs = std::filesystem;
using fsutil::testsupport::ReadFile;
using fsutil::testsupport::WriteFile;
using nlohmann::json;

// Each package built by `Package` carries these bytes as bin/new.dll. `SetUp` stages no such file,
// so adding it to bin plans as kAdded, while bin/old.dll exists both in the tree and in the
// package with different bytes and plans as kReplaced.
constexpr char kNewDll[] = "new library";
// Both the plan and the engine's run get this fixed system, so an operation's "unsupportedOS"
// gives the same answer on whatever machine runs the tests.
const store::OS kEndpoint{"Windows 10 Enterprise", "windows", "10.0.19045"};

// Every entry below `root` with the bytes of each file ("" and a trailing "/" for folders).
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The relative path with "/" separators has the same form as `FileChange::path`, so the keys
    // can be compared with the plan's paths on any platform.
    std::string name = e.path().lexically_relative(root).generic_string();
    if (e.is_directory()) {
      out[name + "/"] = "";
    } else {
      out[name] = ReadFile(e.path());
    }
  }
  return out;
}

// What changed from `before` to `after` below the agent root, the status database aside: each
// file's new bytes, or nothing for a file gone.
using Net = std::map<std::string, std::optional<std::string>>;
// Works in two passes: the first finds files that are new or have other bytes, the second those
// that are gone. A rename has no entry of its own: bin/keep.txt renamed to bin/kept.txt gives
// nothing for the old path and the bytes for the new one.
Net Difference(const std::map<std::string, std::string>& before,
               const std::map<std::string, std::string>& after) {
  Net out;
  for (const auto& [path, bytes] : after) {
    // Folders are dropped here and in `PlannedNet` alike. The db/ filter exists only on this side,
    // so a plan whose net listed a file under db/ would fail the comparison.
    if (path.starts_with("db/") || path.ends_with("/")) continue;
    auto was = before.find(path);
    if (was == before.end() || was->second != bytes) out[path] = bytes;
  }
  for (const auto& [path, bytes] : before) {
    if (path.starts_with("db/") || path.ends_with("/")) continue;
    if (!after.count(path)) out[path] = std::nullopt;
  }
  return out;
}

// Brings the plan's net changes into the shape `Difference` returns, so that a plan and a real run
// can be compared with a plain equality.
Net PlannedNet(const Plan& plan) {
  Net out;
  for (const FileChange& c : plan.Net) {
    switch (c.kind) {
      case FileChange::Kind::kRemoved:
        out[c.path] = std::nullopt;
        break;
      case FileChange::Kind::kRenamed:
        // A rename becomes two entries, because comparing two trees can only show one path gone
        // and another one filled.
        out[c.from] = std::nullopt;
        out[c.path] = c.after;
        break;
      case FileChange::Kind::kFolderAdded:
      case FileChange::Kind::kFolderRemoved:
        break;
      // Added, replaced and changed files end here. `after` is empty for a file above kKeptBytes
      // (1 MiB), which would then look like a removed file, so files staged for these tests have
      // to stay below that size.
      default:
        out[c.path] = c.after;
    }
  }
  return out;
}

// Keys in `more` are merged last and win over the three basic ones. The default is an empty object
// because `update` throws when it is given a null value.
json Op(const std::string& type, const std::string& action, const std::string& name,
        const json& more = json::object()) {
  json op = {{"type", type}, {"action", action}, {"name", name}};
  op.update(more);
  return op;
}

// Every test gets its own agent root and its own work folder. Packages, copies of the root and
// files meant to lie outside the tree go to the work folder, so they don't disturb the before and
// after comparisons of the root.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    WriteFile(at("conf/app.json"), R"({"level":"info","plugins":[{"name":"a","v":1}]})");
    WriteFile(at("bin/old.dll"), "old library");
    WriteFile(at("bin/gone.txt"), "bye");
    WriteFile(at("bin/keep.txt"), "keep");
    // The pause of 5 seconds is a value the tests look for again: in the text of a planned service
    // stop, and as the first sleep of the real run on the fake clock.
    WriteFile(at("tarvex/platform_tarvex_cfg.json"), R"({"ServiceOpPauseTimeSeconds": 5})");
    auto dir = TempDir::Make();
    ASSERT_TRUE(dir.ok());
    work_.emplace(std::move(*dir));
  }
  void TearDown() override { reset(); }

  // Clears process-wide state that a plan or an engine run leaves behind. The configuration loads
  // once per process, so without this a second plan or run in the same test would keep the
  // configuration of the first. Call it before each of them.
  static void reset() {
    config::ResetForTesting();
    recovery::Lists().Clear();
    store::ResetCoreFileMarkForTesting();
  }

  fs::path at(const std::string& relative) const { return root_.root() / relative; }
  fs::path work(const std::string& relative) const { return work_->path() / relative; }

  // Puts the same payload in every package whatever the manifest uses, and returns the archive's
  // path in the work folder. A file named in a manifest but not listed here, such as missing.txt,
  // makes its operation fail. setup.exe holds just two bytes under an executable mode, so it is
  // there to be named and not to be started.
  std::string Package(const std::string& name, const json& manifest) {
    testing::ZipBuilder zip;
    zip.File("manifest.json", manifest.dump())
        .File("bin/new.dll", kNewDll)
        .File("bin/old.dll", "new old library")
        .File("delta.json", R"({"level":"debug","plugins":[{"name":"a","v":2},{"name":"b"}]})")
        .File("setup.exe", "MZ", 0100755);
    std::string path = work(name + ".zip").string();
    EXPECT_FALSE(zip.Write(path));
    return path;
  }

  // The manifest engine itself on a copy of the root, with only what lies outside the tree
  // (services, programs, the network) standing still. Returns the copy's tree and the final
  // status.
  std::pair<std::map<std::string, std::string>, std::string> RealRun(const std::string& package,
                                                                     const std::string& name,
                                                                     const std::string& type) {
    // The plan made just before has loaded its configuration from another copy. It has to be
    // dropped so that `InitConfig` below reads the file of this copy.
    reset();
    std::vector<std::string> leftOut;
    const fs::path copy = work(name + "-copy");
    EXPECT_FALSE(CopyTree(fs::canonical(root_.root()), copy, leftOut));
    const fs::path extracted = work(name + "-extracted");
    EXPECT_FALSE(fsutil::Unzip("t", package, extracted.string()));
    // The engine gets "../" as the way to the agent root, which is right only while the working
    // folder is the copy's program folder. This object must therefore outlive the call to
    // `Process`.
    testing::ScopedWorkingDir cwd(copy / "tarvex");
    config::GetServiceInit().SetupOsArgs((copy / "tarvex/platform_tarvex_cfg.json").string(), "",
                                         {}, 1, 2);
    EXPECT_FALSE(config::GetConfigService().InitConfig("t"));
    testing::FakeClock clock;
    Seam<fsutil::OSInfo()>::Override os(fsutil::GetOSInfo, [] { return kEndpoint; });
    Seam<operators::OperatorFactory>::Override services(
        operators::NewServiceOperator,
        [](const store::Operation&, const std::string&, store::PackageInstallationStatus&) {
          return std::make_unique<operators::DefaultOperator>();
        });
    decltype(operators::ExecuteFile)::Override programs(
        operators::ExecuteFile,
        [](const std::string&, const std::string&, const store::Operation&, const std::string&,
           const store::PackageInstallationStatus&, store::InstallVariables&) { return Error(); });
    decltype(operators::Download)::Override downloads(
        operators::Download, [](const std::string&, const store::Operation&) { return Error(); });
    store::PackageInstallationStatus record;
    record.Name = name;
    record.Type = type;
    manifest::DefaultTXService service(std::string(manifest::kManifestFileName), extracted.string(),
                                       record);
    (void)service.Process("t", "../");
    reset();
    return {Tree(copy), service.status().Status.str()};
  }

  testing::AgentRoot root_;
  std::optional<TempDir> work_;
};

// An index past the end gives a default step, of kind kRan with no title, actions or changes, so
// an expectation fails instead of reading outside the vector.
const PlanStep& Step(const Plan& plan, std::size_t i) {
  static const PlanStep kNone;
  return i < plan.Steps.size() ? plan.Steps[i] : kNone;
}

// Each case is planned, checked against its own expectations, and then run by the engine on a copy
// of the same root. The cases share one root, which works because neither the plan nor the run may
// alter it.
TEST_F(PlanTest, ShowsWhatTheEngineThenDoesAndTouchesNothing) {
  const json base = {{"manifest_version", "1.0"},
                     {"name", "pkg"},
                     {"version", "1.0"},
                     {"minimumAgentVersion", "1.0.0.0"}};
  struct Case {
    std::string name;
    std::string type;
    json manifest;
    std::string status;
    std::function<void(const Plan&)> check;
  } cases[] = {
      {"everything",
       "agent",
       {{"backup", {"conf", "bin/old.dll"}},
        {"operations",
         {Op("File", "Add", "bin/new.dll"), Op("File", "Add", "bin/old.dll"),
          Op("Configuration", "Add", "delta.json", {{"installationPath", "conf/app.json"}}),
          Op("File", "Remove", "bin/gone.txt"),
          Op("File", "Rename", "bin/keep.txt", {{"newFileName", "bin/kept.txt"}}),
          Op("Service", "Stop", "Svc"),
          Op("File", "Execute", "setup.exe", {{"arguments", {"/quiet"}}}),
          Op("File", "Download", "f.bin",
             {{"url", "https://h/f.bin"}, {"installationPath", "../bin"}}),
          Op("File", "Add", "bin/new.dll",
             {{"installationPath", "server"},
              {"unsupportedOS", {{{"name", "Windows"}, {"type", "windows"}}}}})}}},
       "INSTALL_SUCCESS",
       [](const Plan& plan) {
         // One step per operation, the skipped one included, so the step index equals the
         // operation index.
         ASSERT_EQ(plan.Steps.size(), 9u);
         EXPECT_EQ(Step(plan, 0).title, "operations[0]: File Add bin/new.dll");
         EXPECT_EQ(Step(plan, 0).changes[0].kind, FileChange::Kind::kAdded);
         EXPECT_EQ(Step(plan, 1).changes[0].kind, FileChange::Kind::kReplaced);
         // The change carries the path of the file merged into, taken from "installationPath", and
         // not the operation's name, delta.json.
         const FileChange& merged = Step(plan, 2).changes.at(0);
         EXPECT_EQ(merged.path, "conf/app.json");
         EXPECT_EQ(merged.before, R"({"level":"info","plugins":[{"name":"a","v":1}]})");
         EXPECT_EQ(Step(plan, 3).changes.at(0).kind, FileChange::Kind::kRemoved);
         EXPECT_EQ(Step(plan, 4).changes.at(0).kind, FileChange::Kind::kRenamed);
         EXPECT_EQ(Step(plan, 4).changes.at(0).from, "bin/keep.txt");
         // Outside the tree, only what would be asked; the configured pause is the copy's.
         EXPECT_EQ(Step(plan, 5).actions,
                   std::vector<std::string>{
                       "stop service \"Svc\" (after a 5 s pause: the service-control tool, the "
                       "service manager, then killing platform-agent-manager.exe; retried on a "
                       "back-off until it is stopped)"});
         ASSERT_EQ(Step(plan, 6).actions.size(), 1u);
         EXPECT_TRUE(Step(plan, 6).actions[0].starts_with(
             "run setup.exe \"/quiet\" from the package folder, under a time-out of 600 s"));
         // "../bin" counts from the program folder: tarvex/../bin/f.bin is shown as bin/f.bin. No
         // file appears there in the plan or in the run, so the net changes still agree.
         EXPECT_EQ(Step(plan, 7).actions,
                   std::vector<std::string>{
                       "download https://h/f.bin to bin/f.bin (not checked against a digest)"});
         // The operation rules out the system type "windows", which is the type of kEndpoint, so
         // server/new.dll is not among the net changes.
         EXPECT_EQ(Step(plan, 8).kind, PlanStep::Kind::kSkipped);
         // The "conf" entry names a folder and is listed by the file in it, while bin/old.dll is
         // named directly.
         EXPECT_EQ(plan.Backup,
                   (std::vector<std::pair<std::string, std::string>>{
                       {"conf/app.json", "conf/app.json.BK"}, {"bin/old.dll", "bin/old.dll.BK"}}));
       }},
      {"undone",
       "agent",
       {{"backup", {"conf"}},
        {"operations",
         {Op("File", "Add", "bin/new.dll"),
          Op("Configuration", "Add", "delta.json", {{"installationPath", "conf/app.json"}}),
          Op("Service", "Stop", "Svc"), Op("File", "Add", "bin/new.dll", {{"fileHash", "00"}}),
          Op("File", "Remove", "bin/old.dll")}}},
       "INSTALL_FAILURE",
       [](const Plan& plan) {
         // Five operations and one more step at the end for the undoing. The fourth operation
         // fails because "00" is not the digest of bin/new.dll, which leaves the fifth not
         // reached.
         ASSERT_EQ(plan.Steps.size(), 6u);
         EXPECT_TRUE(Step(plan, 3).restore);
         EXPECT_TRUE(Step(plan, 3).error.message().find("TXFileOperationChecksumError") !=
                     std::string::npos)
             << Step(plan, 3).error.message();
         EXPECT_EQ(Step(plan, 4).kind, PlanStep::Kind::kNotReached);
         const PlanStep& undo = Step(plan, 5);
         EXPECT_EQ(undo.kind, PlanStep::Kind::kRestore);
         // The stopped service is started again, the new file goes, the copy comes back.
         ASSERT_EQ(undo.actions.size(), 1u);
         EXPECT_TRUE(undo.actions[0].starts_with("start service \"Svc\"")) << undo.actions[0];
         std::vector<std::string> paths;
         for (const FileChange& c : undo.changes) paths.push_back(c.path);
         // Undoing touches three paths: the added library, the merged configuration and its .BK
         // copy. bin/old.dll is missing here because its removal was never reached.
         EXPECT_EQ(paths,
                   (std::vector<std::string>{"bin/new.dll", "conf/app.json", "conf/app.json.BK"}));
         // The steps still list what was done and undone, but the tree ends as it began, so the
         // net is empty, as is the difference found after the real run.
         EXPECT_TRUE(plan.Net.empty());
       }},
      {"vendor",
       "package-vendor",
       {{"operations",
         {Op("File", "Execute", "setup.exe", {{"logFile", "setup.log"}, {"logMaxSize", 100}}),
          Op("File", "Add", "missing.txt"), Op("File", "Remove", "bin/old.dll")}}},
       "INSTALL_FAILURE",
       [](const Plan& plan) {
         // Three operations and no further step, in contrast to the "agent" case above, where a
         // failure adds a restore step.
         ASSERT_EQ(plan.Steps.size(), 3u);
         ASSERT_EQ(Step(plan, 0).actions.size(), 2u);
         EXPECT_TRUE(Step(plan, 0).actions[0].find("left running and counted a success") !=
                     std::string::npos);
         // The relative log name is resolved from the program folder, hence tarvex/setup.log, and
         // the 100 bytes come from "logMaxSize".
         EXPECT_EQ(Step(plan, 0).actions[1],
                   "copy the installer log tarvex/setup.log in the agent tree (its first 100 "
                   "bytes) into the package's status row");
         // A vendor package's first failure ends it, without a restore by default.
         EXPECT_TRUE(Step(plan, 1).error);
         EXPECT_FALSE(Step(plan, 1).restore);
         EXPECT_EQ(Step(plan, 2).kind, PlanStep::Kind::kNotReached);
         EXPECT_TRUE(plan.Notes.at(0).starts_with("A vendor package")) << plan.Notes.at(0);
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh copy of the common fields, so keys set by one case do not leak into the
    // next.
    json manifest = base;
    manifest.update(c.manifest);
    const std::string package = Package(c.name, manifest);
    const std::map<std::string, std::string> before = Tree(root_.root());

    reset();
    Result<Plan> plan =
        MakePlan({package, root_.root().string(), "tarvex", c.type, false, kEndpoint});
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(Tree(root_.root()), before);
    EXPECT_EQ(plan->Status, c.status) << plan->StatusText;
    c.check(*plan);

    auto [after, status] = RealRun(package, c.name, c.type);
    EXPECT_EQ(status, c.status);
    // The central check: file by file, the net of the plan must equal what the engine did to its
    // copy, including paths the plan failed to mention.
    EXPECT_EQ(PlannedNet(*plan), Difference(before, after));
    // Each configuration change is shown as the bytes the engine writes.
    for (const PlanStep& step : plan->Steps) {
      // Only a successful package leaves its step results in the final tree. After a failure the
      // changes may have been undone, so a step's `after` can't be held against it.
      if (!c.status.ends_with("SUCCESS")) break;
      for (const FileChange& change : step.changes) {
        if (change.kind != FileChange::Kind::kChanged || step.kind == PlanStep::Kind::kRestore) {
          continue;
        }
        ASSERT_TRUE(change.before && change.after);
        // `after` is the tree at the end of the run, so this holds only while no later operation
        // of the case touches the same file. A case that changes one file twice would need another
        // check for the first step.
        EXPECT_EQ(*change.after, after.at(change.path));
        std::istringstream diff(
            UnifiedDiff(*change.before, *change.after, "a/" + change.path, "b/" + change.path));
        // Rebuilds the passage expected in the rendered plan: a heading indented by two spaces,
        // then each diff line by four. `getline` strips the line ends, so they are added back. The
        // passage must occur in one piece.
        std::string shown = "  change " + change.path + "\n";
        for (std::string line; std::getline(diff, line);) shown += "    " + line + "\n";
        EXPECT_NE(RenderPlan(*plan).find(shown), std::string::npos) << shown;
      }
    }
  }
}

// A link in the agent tree may lead out of it; what the plan does in the copy must not follow.
TEST_F(PlanTest, LinksNeverLeadOutOfTheCopy) {
  if (testing::kOnWindows) {
    GTEST_SKIP() << "stages symbolic links, which Wine cannot create (and Windows only with a "
                    "privilege)";
  }
  const fs::path outside = work("outside.json");
  WriteFile(outside, R"({"level":"info"})");
  // Three kinds of link are staged: an absolute one to a file outside the root, a relative one
  // that stays inside it, and one whose target does not exist. The manifest below has one
  // operation aimed at each.
  fs::create_symlink(outside, at("conf/ext.json"));
  WriteFile(at("shared/inner.json"), R"({"level":"info"})");
  fs::create_symlink("../shared/inner.json", at("conf/inner.json"));
  fs::create_symlink("/nowhere/at/all", at("conf/dangling.json"));
  const json manifest = {
      {"name", "pkg"},
      {"minimumAgentVersion", "1.0.0.0"},
      {"operations",
       {Op("Configuration", "Add", "delta.json", {{"installationPath", "conf/ext.json"}}),
        Op("Configuration", "Add", "delta.json", {{"installationPath", "conf/inner.json"}}),
        Op("File", "Add", "bin/new.dll", {{"installationPath", "../conf/dangling.json/.."}})}}};
  const std::string package = Package("links", manifest);
  const std::map<std::string, std::string> before = Tree(root_.root());

  Result<Plan> plan = MakePlan({package, root_.root().string(), "tarvex", "", false, kEndpoint});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(ReadFile(outside), R"({"level":"info"})");
  EXPECT_EQ(Tree(root_.root()), before);
  // Following the dangling link and creating its missing target would leave this folder behind.
  EXPECT_FALSE(fs::exists("/nowhere"));
  // The first note is taken from the plan itself, so this fixes the number of notes and the text
  // of the last two. conf/inner.json must not be among them, since its target lies inside the
  // tree.
  EXPECT_EQ(plan->Notes, (std::vector<std::string>{
                             plan->Notes.at(0),
                             "Left out of the copy, so the plan may differ there: "
                             "conf/dangling.json: a link that leads nowhere.",
                             "Left out of the copy, so the plan may differ there: conf/ext.json: "
                             "a link that leads outside the tree.",
                         }));
  // The link inside the tree is followed in the copy as the engine follows it.
  ASSERT_GE(plan->Steps.size(), 2u);
  // The operation names conf/inner.json, but the file whose bytes change is the link's target, and
  // the change is listed under that path.
  ASSERT_EQ(plan->Steps[1].changes.size(), 1u);
  EXPECT_EQ(plan->Steps[1].changes[0].path, "shared/inner.json");
}

// A package staged in the agent tree, as the core stages it: the plan unpacks it where the run
// does, so a program the tree shares with it, a service step and an installer log kept outside
// the tree are shown as the engine, with its real service operator and program launcher, then
// meets them.
TEST_F(PlanTest, AgreesWithTheRunOnSharedProgramsServicesAndInstallerLogs) {
  fs::create_directories(at("common"));
  fs::copy_file(TARVEX_FAKE_INSTALLER, at("common/setup" + std::string(testing::kProgramSuffix)));
  // The log and the record have absolute paths outside the root, so the plan and the later run on
  // a copy refer to the same two files.
  const fs::path log = work("logs/vendor.log");
  const fs::path record = work("record.txt");
  fs::create_directories(log.parent_path());
  // The program's name counts from the folder the package is unpacked in:
  // packages/pkg/../../common/setup is common/setup in the tree. Unpacked anywhere else, the
  // package would not reach it.
  const json manifest = {
      {"name", "pkg"},
      {"minimumAgentVersion", "1.0.0.0"},
      {"operations",
       {Op("Service", "Stop", "Svc"),
        Op("File", "Execute", "../../common/setup",
           {{"arguments", {"--log", log.string(), "300", "--record", record.string()}},
            {"logFile", log.string()},
            {"logMaxSize", 100}})}}};
  fs::create_directories(at("packages"));
  const std::string package = at("packages/pkg.zip").string();
  // `Package` writes to the work folder, so the archive is moved into the tree. This comes before
  // the tree is recorded, which makes the archive part of the state the plan must leave unchanged.
  fs::rename(Package("staged", manifest), package);
  const std::map<std::string, std::string> before = Tree(root_.root());

  Result<Plan> plan =
      MakePlan({package, root_.root().string(), "tarvex", "package-vendor", false, kEndpoint});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(Tree(root_.root()), before);
  ASSERT_EQ(plan->Status, "INSTALL_SUCCESS") << plan->StatusText;
  EXPECT_NE(std::find(plan->Notes.begin(), plan->Notes.end(),
                      "The package is unpacked in the agent tree at packages/pkg, as the run "
                      "unpacks it beside its archive."),
            plan->Notes.end());
  ASSERT_EQ(plan->Steps.size(), 2u);
  EXPECT_EQ(Step(*plan, 0).actions,
            std::vector<std::string>{
                "stop service \"Svc\" (after a 5 s pause: the service-control tool, the service "
                "manager, then killing platform-agent-manager.exe; retried on a back-off until "
                "it is stopped)"});
  ASSERT_EQ(Step(*plan, 1).actions.size(), 2u);
  // The expected text stops at the comma after the resolved location, so what the plan says after
  // it is not checked here.
  EXPECT_TRUE(Step(*plan, 1).actions[0].starts_with(
      Format("run ../../common/setup \"--log\" %q \"300\" \"--record\" %q from the agent tree "
             "(common/setup),",
             log.string(), record.string())))
      << Step(*plan, 1).actions[0];
  EXPECT_EQ(Step(*plan, 1).actions[1], "copy the installer log " + log.string() +
                                          " (its first 100 bytes) into the package's status row");
  // Has to stand before the engine's run below, which starts the program and so creates this file.
  EXPECT_FALSE(fs::exists(record)) << "the plan started the program";

  // The engine on a copy of the tree, the package unpacked beside its archive there.
  reset();
  std::vector<std::string> leftOut;
  const fs::path copy = work("staged-copy");
  ASSERT_FALSE(CopyTree(fs::canonical(root_.root()), copy, leftOut));
  // The extraction folder is derived from the archive inside the copy, so the relative program
  // name leads to the copy's own common/setup and not to the one in the root.
  const std::string extracted = fsutil::ExtractFolderOf((copy / "packages/pkg.zip").string());
  ASSERT_FALSE(fsutil::Unzip("t", (copy / "packages/pkg.zip").string(), extracted));
  testing::ScopedWorkingDir cwd(copy / "tarvex");
  config::GetServiceInit().SetupOsArgs((copy / "tarvex/platform_tarvex_cfg.json").string(), "",
                                       {}, 1, 2);
  ASSERT_FALSE(config::GetConfigService().InitConfig("t"));
  testing::FakeClock clock;
  // Unlike in `RealRun`, only the service-control tool and the clock are faked here. The engine's
  // own service operator and program launcher do the work, and the service is set up as active so
  // that there is something to stop.
  testing::ScriptedSystemctl systemctl;
  systemctl.Install("Svc", "active");
  Seam<fsutil::OSInfo()>::Override os(fsutil::GetOSInfo, [] { return kEndpoint; });
  store::PackageInstallationStatus status;
  status.Name = "pkg";
  status.Type = "package-vendor";
  manifest::DefaultTXService service(std::string(manifest::kManifestFileName), extracted, status);
  (void)service.Process("t", "../");
  reset();

  EXPECT_EQ(service.status().Status.str(), plan->Status);
  // Exactly one stop request: the retries the plan mentions are not needed once the first one
  // succeeds.
  EXPECT_EQ(systemctl.Calls("stop"), std::vector<std::string>{"Svc"});
  EXPECT_EQ(clock.Sleeps().at(0), std::chrono::seconds(5));
  // The shared program ran, from the package folder; its log came into the row as planned.
  const std::string ran = ReadFile(record);
  // The program's record begins with the folder it ran in. The expected path is made canonical so
  // that a link in the temporary folder's path does not make the two differ.
  EXPECT_TRUE(ran.starts_with(fs::canonical(extracted).string() + "\n")) << ran;
  // The row holds the first 100 bytes of the log, the limit set by "logMaxSize" and announced in
  // the plan's second action.
  EXPECT_EQ(service.status().InstallerLogs, ReadFile(log).substr(0, 100));
}

}  // namespace
}  // namespace tarvex::authoring
