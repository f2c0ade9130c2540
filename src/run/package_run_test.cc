// The package run on a real agent root (status database, zip archives extracted by the real
// code) with the agent's services, plug-ins and the pipe replaced at their seams, so each test can
// assert the whole sequence a run goes through.

#include "run/package_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/config.h"
#include "config/run_settings.h"
#include "log/log.h"
#include "platform/os_error.h"
#include "store/status_store.h"
#include "testing/agent_core.h"
#include "testing/fake_clock.h"
#include "testing/fake_systemctl.h"
#include "testing/pe_writer.h"
#include "testing/zip_builder.h"

namespace tarvex::run {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The staged rows and the calls under test share this version and transaction id, so a run works
// on the rows its test inserted.
constexpr char kVersion[] = "1.2.3";
constexpr char kTxn[] = "txn-1";

// A file that cannot be opened reads as an empty string, so expecting exact content also proves
// that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Name and type are pasted in without JSON escaping, so they must hold no quotes or backslashes.
// The operation names "<name>.txt", which has to match the entry stage() puts into the archive:
// package "a" needs "a.txt". The minimum agent version of 2.0.0 lies below the 2.4.0 that SetUp
// writes into the agent core's image.
std::string manifestJson(const std::string& name, const std::string& type) {
  return R"({"name": ")" + name + R"(", "type": ")" + type +
         R"(", "version": "1.0.0", "manifest_version": "1.0",
    "minimumAgentVersion": "2.0.0", "operations": [
    {"type": "File", "action": "Add", "name": ")" +
         name + R"(.txt", "installationPath": "bin"}]})";
}

// The tests pass "../" as the base path. It is resolved from the working directory, which cwd_
// sets to the program folder, so it leads to the root where stage() puts archives and where the
// expected files appear.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log, configuration, run settings and the core file mark are process-wide state; without the
    // resets a test would start with what the test before it left.
    log::ResetForTesting();
    log::Config c;
    c.FileName = (root_.root() / "test.log").string();
    (void)log::Create(c);
    config::ResetForTesting();
    config::ResetRunSettingsForTesting();
    store::ResetCoreFileMarkForTesting();
    fs::create_directories(root_.root() / "bin");
    // In-progress starts at 0 so that a test can tell a run that marked completion (1) from one
    // that ended before that point (still 0).
    ASSERT_FALSE(root_.db().InsertTarvexStatus(0));
    fs::create_directories(root_.root() / "agentcore");
    ASSERT_FALSE(
        testing::WritePeImage((root_.root() / "agentcore" / "platform-agent-core.exe").string(),
                              testing::PeWithProductVersion("2.4.0")));
  }
  // Runs before the members are destroyed, so configuration and log are reset while the root
  // holding test.log still exists.
  void TearDown() override {
    config::ResetForTesting();
    log::ResetForTesting();
  }

  std::string logText() const { return readFile(root_.root() / "test.log"); }

  // A package of the installation whose archive "<folder>/<name>.zip" adds "bin/<name>.txt".
  store::PackageInstallationStatus stage(const std::string& name, const std::string& type,
                                         const std::string& folder = "Quillstream/packages") {
    // The folder may start with "../", which puts the archive beside the root; the row then keeps
    // that uncleaned path as its InstallerPath.
    fs::path dir = root_.root() / folder;
    fs::create_directories(dir);
    fs::path archive = dir / (name + ".zip");
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_FALSE(testing::ZipBuilder()
                     .File("manifest.json", manifestJson(name, type))
                     .File(name + ".txt", "content of " + name)
                     .Write(archive.string()));
    store::PackageInstallationStatus p = testing::StagedPackage(kVersion, name, type);
    p.InstallerPath = archive.string();
    EXPECT_FALSE(root_.db().Insert(p));
    return p;
  }

  // The type version is stored in the row and also passed to ProcessPackage by the callers, so
  // both must be given the same value.
  void stageInstallation(const std::string& typeVersion) {
    store::InstallationStatus inst;
    inst.Version = kVersion;
    inst.TransactionID = kTxn;
    inst.ManifestTypeVersion = typeVersion;
    inst.Status = store::Status(std::string(store::kStatusInProgress));
    ASSERT_FALSE(root_.db().Insert(inst));
  }

  // The run's waits are recorded here for Sleeps() to report. As the first member it is in place
  // before the root is built and goes away last.
  testing::FakeClock clock_;
  testing::AgentRoot root_;
  // Declared after root_, whose program folder it needs; members are destroyed in reverse, so the
  // working directory is given up before the root.
  testing::ScopedWorkingDir cwd_{root_.programDir()};
};

// A folder beside the agent root, outside its tree, removed with everything in it at the end.
class OutsideTheRoot {
 public:
  // For a root "/tmp/agent" the folder is "/tmp/agent-outside". Its path begins with the text of
  // the root's path without lying inside it, so a comparison of plain string prefixes would take
  // it for part of the tree.
  explicit OutsideTheRoot(const fs::path& root)
      : path_(root.parent_path() / (root.filename().string() + "-outside")) {
    fs::create_directories(path_);
  }
  ~OutsideTheRoot() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string name() const { return path_.filename().string(); }

 private:
  fs::path path_;
};

// Records what the run does to the agent, in order, through the run's seams.
class Recorder {
 public:
  // The replacements capture this, so a Recorder must stay where it was built and live until the
  // run under test has returned. Its seams cover services, plug-ins, signals, group installation,
  // profiles and the pipe; everything else in a run, such as loading the records, is real.
  Recorder()
      : services_(ManageDefaultServices,
                  [this](const std::string&, const std::string&, const std::string& action) {
                    // The event is recorded before the failure is decided, so a stop that fails
                    // still appears in the sequence.
                    events.push_back("services " + action);
                    // Only "Stop" can fail; "Start" succeeds even with failStop set, which lets a
                    // test see that the restart follows a failed stop.
                    if (action == "Stop" && failStop) return Error("cannot stop");
                    return Error();
                  }),
        plugins_(TerminatePlugins,
                 [this](const std::vector<std::string>&, const std::string&) {
                   events.push_back("plugins");
                   return Error();
                 }),
        signals_(StartSignalTask, [](const std::string&) {}),
        install_(
            InstallPackages,
            [this](const Records& records, const std::string&, const std::string&, const Handler&) {
              // One event for a whole group, with the names in the order received: records a and d
              // give "install a d".
              std::string names = "install";
              for (const auto& r : records) names += " " + r.Name;
              events.push_back(names);
              // Thrown after the event is recorded, so the group shows up in the sequence although
              // it did not finish.
              if (throwOnInstall) throw std::runtime_error("boom");
              return Error();
            }),
        profiles_(store::GetProfilePackages,
                  [this](const std::string&, const std::string&) -> Result<Records> {
                    events.push_back("profiles");
                    return Records();
                  }),
        dial_(DialInstallerPipe, [this]() -> Result<std::shared_ptr<pipe::Client>> {
          // The connection always fails here, which is why the expected sequences end in two
          // "dial" events. A test that needs a connection puts its own override on top.
          events.push_back("dial");
          return Error("open installerpipe: no such file or directory");
        }) {}

  // Declared before the overrides, so the list and the flags exist before a replacement can be
  // called and outlive the last one.
  std::vector<std::string> events;
  bool failStop = false;
  bool throwOnInstall = false;

 private:
  decltype(ManageDefaultServices)::Override services_;
  decltype(TerminatePlugins)::Override plugins_;
  decltype(StartSignalTask)::Override signals_;
  decltype(InstallPackages)::Override install_;
  decltype(store::GetProfilePackages)::Override profiles_;
  decltype(DialInstallerPipe)::Override dial_;
};

// One run: what the database holds, how the run is called, and the complete list of events it must
// produce.
struct SequenceCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> packages;  // name, type in database order
  std::string typeVersion;
  bool failStop;
  std::vector<std::string> events;
  bool wantError;
};

class SequenceTest : public RunTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceTest, GroupsServicesAndEndOfRunStepsInOrder) {
  const SequenceCase& c = GetParam();
  stageInstallation(c.typeVersion);
  // Insertion order is the order the expected group events rely on.
  for (const auto& [name, type] : c.packages) stage(name, type);
  Recorder rec;
  rec.failStop = c.failStop;

  Error err = ProcessPackage(kVersion, c.typeVersion, kTxn, "../");

  // Streaming the message makes an unexpected error readable in the test output.
  EXPECT_EQ(bool(err), c.wantError) << err.message();
  EXPECT_THAT(rec.events, ElementsAreArray(c.events));
  // Completion is marked on every way out once the records were loaded.
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 1);
}

// In GroupsInTheirOrder, a (LRP) and d (SRP) form the first group, b (agent) and e (lrp) the
// second, so the type is compared with its case: "LRP" and "lrp" part ways. The vendor package c
// waits until the services run again, and a second stop and start follows it. "V2" in capitals
// still selects profile mode, where profiles are read once with the services stopped and once
// after the start. A failed stop skips plug-ins and packages, but the start still happens and the
// error is returned.
INSTANTIATE_TEST_SUITE_P(
    Runs, SequenceTest,
    ::testing::Values(
        SequenceCase{"NothingToInstall",
                     {},
                     "v1",
                     false,
                     {"services Stop", "plugins", "services Start", "dial", "dial"},
                     false},
        SequenceCase{
            "GroupsInTheirOrder",
            {{"a", "LRP"}, {"b", "agent"}, {"c", "package-vendor"}, {"d", "SRP"}, {"e", "lrp"}},
            "v1",
            false,
            {"services Stop", "plugins", "install a d", "install b e", "services Start",
             "install c", "services Stop", "plugins", "services Start", "dial", "dial"},
            false},
        SequenceCase{"ProfileModeWithoutPackagesAppliesProfilesTwice",
                     {},
                     "V2",
                     false,
                     {"services Stop", "plugins", "profiles", "services Start", "profiles",
                      "services Stop", "plugins", "services Start", "dial", "dial"},
                     false},
        SequenceCase{"AgentThatCannotBeStoppedIsStillRestarted",
                     {{"a", "LRP"}},
                     "v1",
                     true,
                     {"services Stop", "services Start", "dial", "dial"},
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// The Recorder's dial fails both times, so the run goes through both connection attempts and the
// wait before each; with the vendor step that makes three waits.
TEST_F(RunTest, WaitsOfTheVendorStepAndTheDoneMessage) {
  stageInstallation("v1");
  stage("v", "package-vendor");
  Recorder rec;
  ASSERT_FALSE(ProcessPackage(kVersion, "v1", kTxn, "../"));
  // 2 s after the restart for the vendor step; 2 s before each of the two connection attempts.
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(std::chrono::seconds(2), std::chrono::seconds(2),
                                           std::chrono::seconds(2)));
}

TEST_F(RunTest, DoneMessageGoesOutOnTheSecondAttempt) {
  stageInstallation("v1");
  Recorder rec;
  int dials = 0;
  std::vector<std::string> sent;
  // SendDoneMessage is replaced below as well, so these methods only make the class concrete; no
  // test data passes through them.
  class NullClient final : public pipe::Client {
   public:
    pipe::Received ReceiveResponse() override { return {}; }
    Error SendRequest(const pipe::Request&) override { return Error(); }
  };
  // Placed after the Recorder so that it takes over from the Recorder's failing dial; locals are
  // destroyed in reverse, so the overrides are undone in the opposite order.
  decltype(DialInstallerPipe)::Override dial(
      DialInstallerPipe, [&]() -> Result<std::shared_ptr<pipe::Client>> {
        // The first attempt fails and the second delivers a client, so exactly two dials prove
        // both the retry and that it ends on success.
        if (++dials == 1) return Error("pipe busy");
        return std::shared_ptr<pipe::Client>(std::make_shared<NullClient>());
      });
  // The brackets make empty values visible: "[][] txn-1" shows that the message for the whole run
  // carries no package name or type, only the transaction.
  decltype(SendDoneMessage)::Override send(
      SendDoneMessage,
      [&](pipe::Client&, log::Log&, const std::string& name, const std::string& type,
          const std::string& txn) { sent.push_back("[" + name + "][" + type + "] " + txn); });
  ASSERT_FALSE(ProcessPackage(kVersion, "v1", kTxn, "../"));
  EXPECT_EQ(dials, 2);
  EXPECT_THAT(sent, ElementsAre("[][] txn-1"));
  EXPECT_THAT(logText(), HasSubstr("done sent to agent core"));
}

// An exception inside a group does not leave ProcessPackage and is not returned as an error
// either. The services are started again, the done message is attempted and completion is marked,
// just as after a normal run; the log alone tells of the fault.
TEST_F(RunTest, FaultDuringPackagesIsSettledByTheRestart) {
  stageInstallation("v1");
  stage("a", "LRP");
  Recorder rec;
  rec.throwOnInstall = true;
  EXPECT_FALSE(ProcessPackage(kVersion, "v1", kTxn, "../"));
  EXPECT_THAT(rec.events, ElementsAre("services Stop", "plugins", "install a", "services Start",
                                      "dial", "dial"));
  EXPECT_THAT(logText(), HasSubstr("TXProcessPackageError TXProcessPackageError : Recovered Error "
                                   ": boom - Stack Trace : "));
  // That wording belongs to the handler for faults before the agent is stopped, so its absence
  // shows which of the two handlers caught this one.
  EXPECT_THAT(logText(), Not(HasSubstr("panic occured")));
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 1);
}

// The exception comes while the records are loaded, before the services are stopped. There is
// nothing to restart, so no event may be recorded, and the call still returns without an error.
TEST_F(RunTest, FaultBeforeTheAgentIsTouchedEndsTheRunQuietly) {
  Recorder rec;
  decltype(store::GetPackagesToInstall)::Override records(
      store::GetPackagesToInstall, [](const std::string&, const std::string&) -> Result<Records> {
        throw std::runtime_error("db exploded");
      });
  EXPECT_FALSE(ProcessPackage(kVersion, "v1", kTxn, "../"));
  EXPECT_TRUE(rec.events.empty());
  EXPECT_THAT(logText(), HasSubstr("TXProcessProfileError panic occured while proceesing packages "
                                   "panic : db exploded, trace : "));
  // Still the 0 from SetUp: completion is not marked when the records never loaded.
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 0);
}

// A load that fails with an error, unlike one that throws, is reported to the caller; in both
// cases no service is touched.
TEST_F(RunTest, RecordsThatCannotBeLoadedLeaveTheAgentAlone) {
  Recorder rec;
  // Dropping the table makes the real query fail, so the store needs no replacement here.
  ASSERT_FALSE(root_.db().Exec("DROP TABLE package_installation_statuses"));
  EXPECT_TRUE(ProcessPackage(kVersion, "v1", kTxn, "../"));
  EXPECT_TRUE(rec.events.empty());
}

// Two kinds of failure in one group: "one" fails in the ordinary way, is logged, and the group
// goes on; "two" returns the quit error, so "three" is never handed to the handler.
TEST_F(RunTest, QuitInstallationSkipsTheRestOfTheGroup) {
  Records records;
  for (const char* n : {"one", "two", "three"}) {
    records.push_back(testing::StagedPackage(kVersion, n));
  }
  std::vector<std::string> applied;
  Handler handler = [&](const std::string&, const std::string&,
                        const store::PackageInstallationStatus& r) {
    applied.push_back(r.Name);
    if (r.Name == "one") return Error("ordinary failure");
    if (r.Name == "two") return Error("ErrQuitInstallation");
    return Error();
  };
  Error err = InstallPackages(records, kTxn, "../", handler);
  // The quit error is what the group returns; the earlier failure of "one" survives only in the
  // log.
  EXPECT_EQ(err.message(), "ErrQuitInstallation");
  EXPECT_THAT(applied, ElementsAre("one", "two"));
  EXPECT_THAT(logText(), HasSubstr("TXPackageInstallError one : Package installation failed, "
                                   "Error: ordinary failure"));
  EXPECT_THAT(logText(), HasSubstr("ErrQuitInstallation two : Stopping TX"));
  // These records were staged without a type, so the "agent" in the log line is the default of
  // StagedPackage.
  EXPECT_THAT(logText(), HasSubstr("Installing package new installer {Name:one Type:agent}"));
}

// Both packages are applied in the same way; they differ only in where their archive lies. The
// folder extracted beside the archive is deleted for the one in the tree and left, manifest
// included, for the one outside.
TEST_F(RunTest, HandleAppliesAndCleansUpInsideTheAgentTreeOnly) {
  stageInstallation("v1");
  OutsideTheRoot elsewhere(root_.root());
  auto inside = stage("inside", "agent", "packages");
  // The archive path becomes "<root>/../<root name>-outside/outside.zip", which starts with the
  // root but leaves it once the ".." is resolved.
  auto outside = stage("outside", "agent", "../" + elsewhere.name());
  Error err = handle(kTxn, "../", inside);
  ASSERT_FALSE(err) << err.message();
  err = handle(kTxn, "../", outside);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(root_.root() / "bin" / "inside.txt"), "content of inside");
  EXPECT_EQ(readFile(root_.root() / "bin" / "outside.txt"), "content of outside");
  EXPECT_FALSE(fs::exists(root_.root() / "packages" / "inside"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "outside" / "manifest.json"));
  EXPECT_EQ(root_.db().Package(kVersion, "inside")->Status.str(), "INSTALL_SUCCESS");
}

// An extract folder a cut-short run left is removed when the next run starts, whatever its row's
// status, but only when the folder, cleaned, lies inside the agent's tree: a row's path is text
// that may climb out of the tree or name any place.
TEST_F(RunTest, LeftExtractFoldersAreRemovedOnlyInsideTheAgentTree) {
  OutsideTheRoot outside(root_.root());
  const std::string root = root_.root().string();
  const std::string away = outside.path().string();
  // The folder is the installer path without its last extension, so "climbed.1.0.zip" gives
  // "climbed.1.0". The first three paths clean to folders below the root and go. The next two end
  // up outside, one by climbing with "..", one by naming another place that merely contains
  // "Quillstream". "Quillstream/../.zip" comes down to the root itself, and a path without an
  // extension names no extract folder; both must stay.
  struct Case {
    std::string installerPath;
    fs::path folder;  // made before the run
    bool removed;
  } cases[] = {
      {root + "/packages/left.zip", root_.root() / "packages" / "left", true},
      {"../packages/relative.zip", root_.root() / "packages" / "relative", true},
      {root + "/packages/nested/../climbed.1.0.zip", root_.root() / "packages" / "climbed.1.0",
       true},
      {root + "/Quillstream/../../" + outside.name() + "/srv/data.zip",
       outside.path() / "srv" / "data", false},
      {away + "/Quillstream/data.zip", outside.path() / "Quillstream" / "data", false},
      {root + "/Quillstream/../.zip", root_.root(), false},
      {root + "/packages/no-extension", root_.root() / "packages" / "no-extension", false},
  };
  stageInstallation("v1");
  // Lets the path through "nested/.." resolve on disk even before it is cleaned.
  fs::create_directories(root_.root() / "packages" / "nested");
  int n = 0;
  for (const Case& c : cases) {
    // A file in a subfolder means that only a recursive removal can make the folder disappear.
    fs::create_directories(c.folder / "sub");
    std::ofstream(c.folder / "sub" / "kept.txt") << "x";
    // The counter gives each row its own package name, so no insert collides with the one before.
    store::PackageInstallationStatus p =
        testing::StagedPackage(kVersion, "p" + std::to_string(n++), "agent");
    p.InstallerPath = c.installerPath;
    // A finished status shows that the removal does not depend on the package still waiting to be
    // installed.
    p.Status = store::Status("INSTALL_SUCCESS");
    ASSERT_FALSE(root_.db().Insert(p));
  }
  Recorder rec;
  ASSERT_FALSE(ProcessPackage(kVersion, "v1", kTxn, "../"));
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(c.folder), !c.removed) << c.installerPath;
  }
  // Checked on its own because a removal of the root would take the database with it.
  EXPECT_TRUE(fs::exists(root_.root() / "db" / "agent_packages_status.db"));
}

// The cleanup is secondary to the run: when its rows cannot be read, the run goes on and returns
// no error, and the log names the cause.
TEST_F(RunTest, AFailedReadOfTheLeftExtractFoldersIsLogged) {
  stageInstallation("v1");
  Recorder rec;
  decltype(store::GetAllPackages)::Override unreadable(
      store::GetAllPackages, [](const std::string&, const std::string&) -> Result<Records> {
        return Error("database is locked");
      });
  ASSERT_FALSE(ProcessPackage(kVersion, "v1", kTxn, "../"));
  EXPECT_THAT(logText(), HasSubstr("TXReadRecordsError Could not read the packages to remove the "
                                   "extract folders left by an earlier run. Err: database is "
                                   "locked"));
}

struct BrokenCase {
  const char* name;
  std::string operation;
  // kMissing writes no archive, kWithoutManifest a readable one lacking manifest.json, and
  // kRefused one with a valid manifest and an entry that climbs out of the extract folder.
  enum Archive { kMissing, kWithoutManifest, kRefused } archive;
  std::string status;
  std::string errorStart;
};

class BrokenPackageTest : public RunTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenPackageTest, FailsWithItsRow) {
  const BrokenCase& c = GetParam();
  stageInstallation("v1");
  fs::path dir = root_.root() / "Quillstream" / "packages";
  fs::create_directories(dir);
  store::PackageInstallationStatus p = testing::StagedPackage(kVersion, "broken");
  // The dots in the name check that only ".zip" is cut off: the extract folder is "broken.1.0",
  // not "broken".
  p.InstallerPath = (dir / "broken.1.0.zip").string();
  p.Operation = c.operation;
  ASSERT_FALSE(root_.db().Insert(p));
  if (c.archive == BrokenCase::kWithoutManifest) {
    ASSERT_FALSE(testing::ZipBuilder().File("readme.txt", "no manifest").Write(p.InstallerPath));
  } else if (c.archive == BrokenCase::kRefused) {
    // The manifest is valid, so the climbing entry alone is the reason for the refusal. From
    // "Quillstream/packages/broken.1.0", "../../escaped.txt" would land at
    // "Quillstream/escaped.txt", the path checked at the end.
    ASSERT_FALSE(testing::ZipBuilder()
                     .File("manifest.json", manifestJson("broken", "agent"))
                     .File("../../escaped.txt", "out of the folder")
                     .Write(p.InstallerPath));
  }

  Error err = handle(kTxn, "../", p);

  ASSERT_TRUE(err);
  // Only the start is compared, since the rest of the message contains paths that differ from run
  // to run.
  EXPECT_THAT(err.message(), StartsWith(c.errorStart));
  auto row = root_.db().Package(kVersion, "broken");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Status.str(), c.status);
  // The extract folder inside the agent's tree is gone either way, nothing escaped it.
  EXPECT_FALSE(fs::exists(dir / "broken.1.0"));
  EXPECT_FALSE(fs::exists(root_.root() / "Quillstream" / "escaped.txt"));
}

// The operation in the row picks the failure status: the same missing archive gives
// INSTALL_FAILURE or UNINSTALL_FAILURE. A missing and a refused archive share one error prefix,
// while a missing manifest is noticed only after the archive was extracted and has its own.
INSTANTIATE_TEST_SUITE_P(
    Packages, BrokenPackageTest,
    ::testing::Values(
        BrokenCase{"ArchiveMissing", "install", BrokenCase::kMissing, "INSTALL_FAILURE",
                   "TXFailedToUnzipError : failed to unzip "},
        BrokenCase{"ArchiveMissingOnUninstall", "uninstall", BrokenCase::kMissing,
                   "UNINSTALL_FAILURE", "TXFailedToUnzipError : failed to unzip "},
        BrokenCase{"ArchiveRefused", "install", BrokenCase::kRefused, "INSTALL_FAILURE",
                   "TXFailedToUnzipError : failed to unzip "},
        BrokenCase{"ManifestMissing", "install", BrokenCase::kWithoutManifest, "INSTALL_FAILURE",
                   "FileSystem | FileNotFound |TXManifestFileNotFoundError : manifest.json file "
                   "not found under "}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the whole message. The row is never inserted, and the error returned is still the one
// about the manifest.
TEST_F(RunTest, ManifestMissingNamesTheFolderAndExtension) {
  stageInstallation("v1");
  // For "pkg_1.0.zip" the folder is "pkg_1.0" and the extension ".zip"; the dot in the version
  // belongs to the folder name.
  fs::path archive = root_.root() / "elsewhere" / "pkg_1.0.zip";
  fs::create_directories(archive.parent_path());
  ASSERT_FALSE(testing::ZipBuilder().File("x", "y").Write(archive.string()));
  store::PackageInstallationStatus p = testing::StagedPackage(kVersion, "pkg");
  p.InstallerPath = archive.string();
  Error err = handle(kTxn, "../", p);
  const std::string folder = (root_.root() / "elsewhere" / "pkg_1.0").string();
  EXPECT_EQ(err.message(),
            "FileSystem | FileNotFound |TXManifestFileNotFoundError : manifest.json file not found "
            "under " +
                folder + " : Error : stat " + (fs::path(folder) / "manifest.json").string() + ": " +
                platform::ErrnoText(ENOENT) + " for ext: .zip");
}

// The default services through the real service operator and a scripted systemctl.
struct ServiceCase {
  const char* name;
  std::string action;
  // When false, the scripted systemctl does not know the manager, so the request for it fails
  // before reaching the start or stop calls.
  bool managerInstalled;
  std::vector<std::string> calls;  // start/stop requests that reached systemctl
  bool wantError;
};

class DefaultServicesTest : public RunTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(DefaultServicesTest, ManagerFirstThenCore) {
  const ServiceCase& c = GetParam();
  testing::ScriptedSystemctl systemctl;
  // The services begin in the state opposite to the requested one, so that each needs an actual
  // request.
  const std::string initial = c.action == "Stop" ? "active" : "inactive";
  if (c.managerInstalled) systemctl.Install("QuillstreamManager", initial);
  systemctl.Install("Quillstream", initial);

  Error err = ManageDefaultServices(kTxn, "../", c.action);

  EXPECT_EQ(bool(err), c.wantError) << err.message();
  if (err) {
    EXPECT_THAT(err.message(), StartsWith("TXDefaultServicesError : "));
  }
  // Calls with other verbs are left out; what counts is which services were asked to change and in
  // which order.
  std::vector<std::string> requests = systemctl.Calls(c.action == "Stop" ? "stop" : "start");
  EXPECT_THAT(requests, ElementsAreArray(c.calls));
}

INSTANTIATE_TEST_SUITE_P(
    Services, DefaultServicesTest,
    ::testing::Values(
        ServiceCase{"StopBoth", "Stop", true, {"QuillstreamManager", "Quillstream"}, false},
        // A manager that cannot be stopped aborts: the core service is left running.
        ServiceCase{"StopAbortsWithoutManager", "Stop", false, {}, true},
        ServiceCase{"StartBoth", "Start", true, {"QuillstreamManager", "Quillstream"}, false},
        // On start the failure of the manager is only logged; the core service still starts.
        ServiceCase{"StartGoesOnWithoutManager", "Start", false, {"Quillstream"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The replacement never succeeds, so the count is the full number of attempts. startQuillstream
// returns nothing; its failure shows in the log, and completion is marked all the same.
TEST_F(RunTest, StartQuillstreamTriesFiveTimes) {
  // Begins at 2, so the 1 expected below can only have been written by the call under test.
  ASSERT_FALSE(root_.db().Exec("UPDATE tarvex_statuses SET in_progress = 2"));
  int attempts = 0;
  decltype(ManageDefaultServices)::Override services(
      ManageDefaultServices, [&](const std::string&, const std::string& base, const std::string&) {
        ++attempts;
        EXPECT_EQ(base, "../");
        return Error("still down");
      });
  startQuillstream(kTxn);
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 1);
  EXPECT_THAT(logText(), HasSubstr("TXManageDefaultServiceError Error in starting tamo services: "
                                   "still down"));
}

// The flag decides what a failed group means. With false its error ends the step and is returned,
// and the profiles are not read. With true it is only logged and the profiles are read, so the
// error returned is that of the profile query.
TEST_F(RunTest, ProfileModeGoesOnAfterAFailedGroupButNotOutsideIt) {
  Records records{testing::StagedPackage(kVersion, "p")};
  decltype(InstallPackages)::Override install(
      InstallPackages, [](const Records&, const std::string&, const std::string&, const Handler&) {
        return Error("ErrQuitInstallation");
      });
  bool profilesRead = false;
  decltype(store::GetProfilePackages)::Override profiles(
      store::GetProfilePackages, [&](const std::string&, const std::string&) -> Result<Records> {
        profilesRead = true;
        return Error("no profiles table");
      });
  EXPECT_EQ(handleAuditDiffAndProfiles(kVersion, kTxn, "../", false, records).message(),
            "ErrQuitInstallation");
  EXPECT_FALSE(profilesRead);
  EXPECT_EQ(handleAuditDiffAndProfiles(kVersion, kTxn, "../", true, records).message(),
            "no profiles table");
  EXPECT_TRUE(profilesRead);
  EXPECT_THAT(logText(), HasSubstr("handle Stop Required Packages failed , Error: "
                                   "ErrQuitInstallation"));
  EXPECT_THAT(logText(), HasSubstr("fail to fetch profile packages, Err no profiles table"));
}

}  // namespace
}  // namespace tarvex::run
