// The built program applying staged installations end to end, started the way the agent core
// starts it: from its own folder inside a staged agent root ("Quillstream" with the program in
// "tarvex", the core's configuration files in "config", a versioned core executable in
// "agentcore", the status database in "db"), with a scripted systemctl first on PATH standing in
// for the agent's services and the runtime folder of the named objects private to the test.
//
// Most scenarios use the test build of the program whose waits TARVEX_TEST_TIME_SCALE shortens;
// one runs the shipped program with its real waits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "store/records.h"
#include "testing/agent_core.h"
#include "testing/fake_systemctl.h"
#include "testing/pe_writer.h"
#include "testing/run_program.h"
#include "testing/scoped_env.h"
#include "testing/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvex::testing::AgentCoreDb;
using tarvex::testing::ProgramOutcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kVersion[] = "3.1.0";
constexpr char kTxn[] = "e2e-transaction";

const std::string kValidCore = R"({"HeartbeatServiceURL": "http://hb.example",
  "HeartbeatServiceSecureURL": "https://hb.example", "AgentServiceURL": "https://agent.example",
  "EndpointID": "ep-1", "ProxySetting": {"IP": "", "Port": 0}})";
const std::string kValidPlugins = R"({"PluginsLocation": {"a": {"Path": "a.exe"},
  "b": {"Path": "b.exe"}, "c": {"Path": "c.exe"}, "d": {"Path": "d.exe"}}})";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Position of the first line holding `text`, or npos.
std::size_t at(const std::string& log, const std::string& text) { return log.find(text); }

// The time stamp ("2024/05/06 07:08:09.123456") of the first line holding `text`; empty when none.
std::string stampOf(const std::string& log, const std::string& text) {
  std::size_t pos = log.find(text);
  if (pos == std::string::npos) return "";
  std::size_t begin = log.rfind('\n', pos);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(begin, 26);
}

std::string lastStamp(const std::string& log) {
  std::size_t end = log.find_last_not_of('\n');
  std::size_t begin = log.rfind('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(begin, 26);
}

// A File "Add" of `name` into `folder` of the agent root.
json addFile(const std::string& name, const std::string& folder) {
  return {{"type", "File"}, {"action", "Add"}, {"name", name}, {"installationPath", folder}};
}

json manifestOf(const std::string& name, const std::string& type, json operations,
                const json& backup = json::array()) {
  // A braced list of one operation arrives as that operation itself.
  if (!operations.is_array()) operations = json::array({operations});
  return {{"name", name},
          {"type", type},
          {"version", "1.0.0"},
          {"manifest_version", "1.0"},
          {"minimumAgentVersion", "2.0.0"},
          {"backup", backup},
          {"operations", operations}};
}

class StagedAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // No "tarvex" above the program's own folder: the core configuration folders are derived
    // from its first occurrence.
    base_ = fs::temp_directory_path() / ("qs-e2e-" + std::to_string(std::random_device()()));
    root_ = base_ / "Quillstream";
    fs::create_directories(programDir());
    fs::create_directories(base_ / "run");
    writeFile(root_ / "config" / "platform_agent_core_cfg.json", kValidCore);
    writeFile(root_ / "config" / "platform_agent_plugin_cfg.json", kValidPlugins);
    writeFile(root_ / "bin" / "agent.conf", "mode=normal\n");
    fs::create_directories(root_ / "agentcore");
    ASSERT_FALSE(
        tarvex::testing::WritePeImage((root_ / "agentcore" / "platform-agent-core.exe").string(),
                                      tarvex::testing::PeWithProductVersion("2.4.0")));
    // The service pause of each service step, shortened.
    writeFile(programDir() / "platform_tarvex_cfg.json", R"({"ServiceOpPauseTimeSeconds": 1})");
    useProgram(TARVEX_TIMESCALED_PROGRAM);
    systemctl_.Install("QuillstreamManager", "active");
    systemctl_.Install("Quillstream", "active");
    runtimeDir_ = std::make_unique<tarvex::testing::ScopedEnv>("TARVEX_RUNTIME_DIR",
                                                               (base_ / "run").string());
  }
  void TearDown() override {
    runtimeDir_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path programDir() const { return root_ / "tarvex"; }
  fs::path program() const { return programDir() / "platform-tarvex"; }
  AgentCoreDb db() const {
    return AgentCoreDb((root_ / "db" / "agent_packages_status.db").string());
  }
  std::string logText() const { return readFile(programDir() / "platform-tarvex.log"); }

  // Puts a built program where the agent installs it.
  void useProgram(const std::string& built) {
    fs::copy_file(built, program(), fs::copy_options::overwrite_existing);
  }

  // Builds "<root>/packages/<name>.zip" with its manifest and files, and its package row.
  tarvex::store::PackageInstallationStatus package(
      const std::string& name, const std::string& type, const json& operations,
      const std::vector<std::pair<std::string, std::string>>& files = {},
      const json& backup = json::array()) {
    tarvex::testing::ZipBuilder zip;
    zip.File("manifest.json", manifestOf(name, type, operations, backup).dump(2));
    for (const auto& [file, content] : files) zip.File(file, content);
    fs::path archive = root_ / "packages" / (name + ".zip");
    fs::create_directories(archive.parent_path());
    EXPECT_FALSE(zip.Write(archive.string()));
    auto row = tarvex::testing::StagedPackage(kVersion, name, type);
    row.InstallerPath = archive.string();
    return row;
  }

  void stage(const std::vector<tarvex::store::PackageInstallationStatus>& packages,
             const std::string& typeVersion = "v1",
             const std::vector<tarvex::store::ProfileInstallationStatuses>& profiles = {}) {
    tarvex::store::InstallationStatus inst;
    inst.Version = kVersion;
    inst.MessageID = "message-7";
    inst.TransactionID = kTxn;
    inst.ManifestTypeVersion = typeVersion;
    ASSERT_FALSE(db().StageInstallation(inst, packages, profiles));
  }

  // The agent core's command line: configuration, log, endpoint, core service, base URL, agent
  // version, signing key.
  ProgramOutcome run(const std::string& scale = "0.01", const std::string& log = "") {
    tarvex::testing::ScopedEnv timeScale("TARVEX_TEST_TIME_SCALE", scale);
    std::string logPath = log.empty() ? (programDir() / "platform-tarvex.log").string() : log;
    return tarvex::testing::RunProgram(program().string(),
                                       "'" + (programDir() / "platform_tarvex_cfg.json").string() +
                                           "' '" + logPath +
                                           "' ep-1 Quillstream https://platform.invalid 2.4.0 "
                                           "'-----BEGIN PRIVATE KEY-----'",
                                       programDir());
  }

  std::string packageStatus(const std::string& name) const {
    auto row = db().Package(kVersion, name);
    if (!row.ok()) return "unreadable: " + row.error().message();
    // A failure carries its text, so a test that expected success says why.
    if (row->Status.str().find("FAILURE") != std::string::npos) {
      return row->Status.str() + " " + row->StackTrace;
    }
    return row->Status.str();
  }

  // The start and stop requests of the agent's two services, repeats of one request merged.
  std::vector<std::string> serviceRequests() const {
    std::vector<std::string> out;
    for (const std::string& call : systemctl_.Calls()) {
      std::string verb = call.substr(0, call.find(' '));
      if (verb != "start" && verb != "stop") continue;
      std::string unit = call.substr(call.rfind(' ') + 1);
      if (unit != "Quillstream.service" && unit != "QuillstreamManager.service") continue;
      std::string request = verb + " " + unit.substr(0, unit.size() - 8);
      if (out.empty() || out.back() != request) out.push_back(request);
    }
    return out;
  }

  fs::path base_;
  fs::path root_;
  tarvex::testing::ScriptedSystemctl systemctl_;
  // The runtime folder of the named objects (mutex, event, pipe), private to each test.
  std::unique_ptr<tarvex::testing::ScopedEnv> runtimeDir_;
};

using RunE2E = StagedAgent;

TEST_F(RunE2E, GroupsInOrderWithTheAgentStoppedAndStartedAndAFailureRolledBack) {
  systemctl_.Install("SampleHelper", "active");
  stage({
      package("vendor-pkg", "package-vendor", {addFile("vendor.txt", "bin")},
              {{"vendor.txt", "vendor"}}),
      package("ordinary-pkg", "agent",
              {addFile("ordinary.txt", "bin"),
               {{"type", "Service"}, {"action", "Stop"}, {"name", "SampleHelper"}}},
              {{"ordinary.txt", "ordinary"}}),
      // Renames the agent's configuration, then fails a digest check: the rename is undone.
      package("broken-pkg", "agent",
              {{{"type", "File"},
                {"action", "Rename"},
                {"name", "agent.conf"},
                {"newFileName", "agent.conf.old"},
                {"installationPath", "bin"},
                {"restoreOnFailure", true},
                {"assertSrcFileExist", true}},
               {{"type", "File"},
                {"action", "Add"},
                {"name", "payload.bin"},
                {"installationPath", "bin"},
                {"fileHash", "00000000000000000000000000000000"},
                {"fileHashType", "MD5"}}},
              {{"payload.bin", "payload"}}, json::array({"bin"})),
      package("lrp-pkg", "LRP", {addFile("lrp.txt", "bin")}, {{"lrp.txt", "lrp"}}),
  });

  ProgramOutcome o = run();

  EXPECT_EQ(o.status, 0) << o.out << o.err;
  const std::string log = logText();
  EXPECT_EQ(packageStatus("lrp-pkg"), "INSTALL_SUCCESS");
  EXPECT_EQ(packageStatus("ordinary-pkg"), "INSTALL_SUCCESS");
  EXPECT_EQ(packageStatus("vendor-pkg"), "INSTALL_SUCCESS");
  EXPECT_THAT(packageStatus("broken-pkg"), StartsWith("INSTALL_FAILURE"));
  EXPECT_EQ(readFile(root_ / "bin" / "lrp.txt"), "lrp");
  EXPECT_EQ(readFile(root_ / "bin" / "vendor.txt"), "vendor");
  EXPECT_EQ(readFile(root_ / "bin" / "agent.conf"), "mode=normal\n");
  EXPECT_FALSE(fs::exists(root_ / "bin" / "agent.conf.old"));
  EXPECT_FALSE(fs::exists(root_ / "bin" / "payload.bin"));
  EXPECT_EQ(systemctl_.State("SampleHelper"), "inactive");
  EXPECT_EQ(db().TarvexInProgress().value_or(-1), 1);

  // "LRP" first, the ordinary ones in database order, the vendor package last and only after
  // the agent was started for it.
  std::size_t lrp = at(log, "Processing package: " + (root_ / "packages" / "lrp-pkg.zip").string());
  std::size_t ordinary = at(log, "packages/ordinary-pkg.zip");
  std::size_t broken = at(log, "packages/broken-pkg.zip");
  std::size_t vendorStart = at(log, "DefaultServices : Performing Start operation");
  std::size_t vendor = at(log, "packages/vendor-pkg.zip");
  ASSERT_NE(vendor, std::string::npos) << log;
  EXPECT_LT(lrp, ordinary);
  EXPECT_LT(ordinary, broken);
  EXPECT_LT(broken, vendorStart);
  EXPECT_LT(vendorStart, vendor);
  EXPECT_THAT(serviceRequests(),
              ElementsAre("stop QuillstreamManager", "stop Quillstream", "start QuillstreamManager",
                          "start Quillstream", "stop QuillstreamManager", "stop Quillstream",
                          "start QuillstreamManager", "start Quillstream"));
  EXPECT_EQ(systemctl_.State("Quillstream"), "active");
  // Extract folders inside the agent's tree are gone; the core configuration backup too.
  EXPECT_FALSE(fs::exists(root_ / "packages" / "lrp-pkg"));
  EXPECT_FALSE(fs::exists(root_ / "config_bkp"));
  EXPECT_THAT(o.out, HasSubstr("TXInitialization: Starting Tarvex with args : ["));
  EXPECT_THAT(o.out, Not(HasSubstr("BEGIN PRIVATE KEY")));
}

TEST_F(RunE2E, ProfileModeAppliesProfilesToPackageConfiguration) {
  writeFile(root_ / "plugin" / "sample" / "sample_cfg.json", R"({"interval": 60})");
  json details = {{"id", "00000000-0000-0000-0000-000000000001"},
                  {"modifiedTime", "2024-05-01T00:00:00Z"},
                  {"configurations",
                   {{{"packageName", "sample"},
                     {"fileName", "plugin/sample/sample_cfg.json"},
                     {"patch", {{{"op", "replace"}, {"path", "/interval"}, {"value", 15}}}}}}}};
  tarvex::store::ProfileInstallationStatuses profile;
  profile.ProfileID = "00000000-0000-0000-0000-000000000001";
  profile.ProfileDetails = details.dump();
  // The package ships the default of the configuration file the profile patches.
  stage({package("sample", "agent", {addFile("sample.txt", "bin")},
                 {{"sample.txt", "s"}, {"sample/sample_cfg.json", R"({"interval": 60})"}})},
        "v2", {profile});

  ProgramOutcome o = run();

  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(packageStatus("sample"), "INSTALL_SUCCESS");
  EXPECT_EQ(json::parse(readFile(root_ / "plugin" / "sample" / "sample_cfg.json"))["interval"], 15);
  auto row = db().Profile(kVersion, profile.ProfileID);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Status, "SUCCESS") << logText();
  // Profile mode restarts the agent for the vendor step even without vendor packages.
  EXPECT_THAT(serviceRequests(),
              ElementsAre("stop QuillstreamManager", "stop Quillstream", "start QuillstreamManager",
                          "start Quillstream", "stop QuillstreamManager", "stop Quillstream",
                          "start QuillstreamManager", "start Quillstream"));
}

TEST_F(RunE2E, NothingPendingTouchesNothing) {
  ASSERT_FALSE(db().CreateSchema());
  ProgramOutcome o = run();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(logText(), HasSubstr("TXUpdateInstallStatusConnectionError Error While Manifest "
                                   "Version, Error: <nil>"));
  EXPECT_THAT(serviceRequests(), IsEmpty());
  EXPECT_FALSE(fs::exists(root_ / "config_bkp"));
  EXPECT_EQ(readFile(root_ / "config" / "platform_agent_core_cfg.json"), kValidCore);
}

TEST_F(RunE2E, CoreConfigurationLeftInvalidIsRestoredAndTheAgentRestarted) {
  const std::string broken = R"({"EndpointID": "", "AgentServiceURL": "https://agent.example"})";
  stage({package("breaks-core", "agent", {addFile("platform_agent_core_cfg.json", "config")},
                 {{"platform_agent_core_cfg.json", broken}})});

  ProgramOutcome o = run();

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(packageStatus("breaks-core"), "INSTALL_SUCCESS");
  EXPECT_EQ(readFile(root_ / "config" / "platform_agent_core_cfg.json"), kValidCore);
  EXPECT_FALSE(fs::exists(root_ / "config_bkp"));
  EXPECT_EQ(db().TarvexInProgress().value_or(-1), 1);
  // The end of the run starts the agent; the final check then stops and starts it once more.
  EXPECT_THAT(serviceRequests(),
              ElementsAre("stop QuillstreamManager", "stop Quillstream", "start QuillstreamManager",
                          "start Quillstream", "stop QuillstreamManager", "stop Quillstream",
                          "start QuillstreamManager", "start Quillstream"));
}

// The shipped program with its real waits: no agent core serves the pipe, so both connection
// attempts fail and the run still ends completely.
TEST_F(RunE2E, PipeMissingWithRealWaits) {
  useProgram(TARVEX_PROGRAM);
  stage({package("only", "agent", {addFile("only.txt", "bin")}, {{"only.txt", "x"}})});

  ProgramOutcome o = run();

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(packageStatus("only"), "INSTALL_SUCCESS");
  EXPECT_EQ(db().TarvexInProgress().value_or(-1), 1);
  EXPECT_EQ(systemctl_.State("Quillstream"), "active");
  EXPECT_THAT(logText(), Not(HasSubstr("done sent to agent core")));
}

TEST_F(RunE2E, SecondInstanceWaitsForTheMutex) {
  stage({package("slow", "agent", {addFile("slow.txt", "bin")}, {{"slow.txt", "x"}})});
  const std::string firstLog = (base_ / "first.log").string();
  const std::string secondLog = (base_ / "second.log").string();

  // Waits at a fifth of their length keep the first run going for a few seconds.
  ProgramOutcome first;
  std::thread runner([&] { first = run("0.2", firstLog); });
  for (int i = 0; i < 600 && stampOf(readFile(firstLog), "Got the required mutex").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ProgramOutcome second = run("0.2", secondLog);
  runner.join();

  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  const std::string a = readFile(firstLog);
  const std::string b = readFile(secondLog);
  const std::string created = stampOf(b, "Created required mutex handle");
  const std::string got = stampOf(b, "Got the required mutex handle to proceed");
  ASSERT_FALSE(created.empty()) << b;
  // The second instance was started while the first ran and went on only once it had ended.
  EXPECT_LT(created, lastStamp(a)) << a << b;
  EXPECT_GE(got, lastStamp(a)) << a << b;
}

TEST_F(RunE2E, BadInputStillEndsTheRunProperly) {
  // A missing database and a corrupt one: the run ends at the look-up, with status 0.
  for (bool corrupt : {false, true}) {
    fs::remove_all(root_ / "db");
    if (corrupt) writeFile(root_ / "db" / "agent_packages_status.db", "this is no database");
    ProgramOutcome o = run();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(logText(), HasSubstr("Error While Manifest Version, Error: "));
    EXPECT_THAT(serviceRequests(), IsEmpty());
  }
  fs::remove_all(root_ / "db");

  // An archive that is missing, a package without a manifest, and an unreadable core
  // configuration: every package ends with its row, the run is marked complete.
  auto missing = package("gone", "agent", {addFile("gone.txt", "bin")}, {{"gone.txt", "x"}});
  fs::remove(missing.InstallerPath);
  tarvex::testing::ZipBuilder noManifest;
  noManifest.File("readme.txt", "no manifest here");
  ASSERT_FALSE(noManifest.Write((root_ / "packages" / "bare.zip").string()));
  auto bare = tarvex::testing::StagedPackage(kVersion, "bare", "agent");
  bare.InstallerPath = (root_ / "packages" / "bare.zip").string();
  auto good = package("good", "agent", {addFile("good.txt", "bin")}, {{"good.txt", "x"}});
  stage({missing, bare, good});
  writeFile(root_ / "config" / "platform_agent_core_cfg.json", "{\"EndpointID\": ");

  ProgramOutcome o = run();

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(packageStatus("gone"), StartsWith("INSTALL_FAILURE"));
  EXPECT_THAT(packageStatus("bare"), StartsWith("INSTALL_FAILURE"));
  EXPECT_EQ(packageStatus("good"), "INSTALL_SUCCESS");
  auto bareRow = db().Package(kVersion, "bare");
  ASSERT_TRUE(bareRow.ok());
  EXPECT_THAT(bareRow->StackTrace, HasSubstr("TXManifestFileNotFoundError"));
  EXPECT_EQ(db().TarvexInProgress().value_or(-1), 1);
  // No valid copy existed to put back: the file stays as it was, and the agent is restarted.
  EXPECT_EQ(readFile(root_ / "config" / "platform_agent_core_cfg.json"), "{\"EndpointID\": ");
  EXPECT_FALSE(fs::exists(root_ / "config_bkp"));
  EXPECT_EQ(systemctl_.State("Quillstream"), "active");
}

}  // namespace
