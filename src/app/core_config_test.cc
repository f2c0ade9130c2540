// The agent core's configuration files around a run: the start-up backup and the final check on
// a real folder tree, with the agent's services behind a scripted systemctl and a fake clock.

#include "app/core_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "config/run_settings.h"
#include "control/service_manager.h"
#include "log/log.h"
#include "testing/fake_clock.h"
#include "testing/fake_systemctl.h"

namespace tarvex::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Fills the four fields that validity depends on, and adds nested objects so that their decoding
// is exercised too. "DeviceDetailsMap" is the JSON name of the field SNMPDeviceDetailsMap.
constexpr char kValidCore[] = R"({"HeartbeatServiceURL": "http://hb", "HeartbeatServiceSecureURL":
  "https://hb", "AgentServiceURL": "https://agent", "EndpointID": "ep-1",
  "ProxySetting": {"IP": "10.0.0.1", "Port": 8080}, "SNMPDevices": {"DeviceDetailsMap": {}}})";
// Decodes without trouble; the empty EndpointID alone makes it invalid.
constexpr char kCoreWithoutEndpoint[] = R"({"HeartbeatServiceURL": "http://hb",
  "HeartbeatServiceSecureURL": "https://hb", "AgentServiceURL": "https://agent", "EndpointID": ""})";

// Builds a plug-in configuration that decodes and lists `count` plug-ins. The keys p0, p1 and so
// on must differ, because validity counts the entries of a map, where equal keys would not add up.
std::string plugins(int count) {
  std::string entries;
  for (int i = 0; i < count; ++i) {
    if (i) entries += ",";
    entries += "\"p" + std::to_string(i) + R"(": {"Path": "p.exe", "Active": true})";
  }
  return R"({"PluginRestartRetries": 3, "PluginsLocation": {)" + entries + "}}";
}

// Binary mode keeps the bytes exact for comparison. A missing file reads as an empty string, so a
// test that must tell the two apart checks for existence as well.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders first, so a test can fill "config" or "config_bkp" before anything else
// has created them. The stream is a temporary that closes at the end of its statement, so the
// bytes are written out before the code under test reads them.
void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(CoreConfigValidity, JudgesBothFiles) {
  fs::path dir = fs::temp_directory_path() / ("qs-valid-" + std::to_string(std::random_device()()));
  struct Case {
    const char* content;
    bool core;
  } cases[] = {
      {kValidCore, true},
      {kCoreWithoutEndpoint, false},
      // A proxy setting that is no object does not decode.
      {R"({"HeartbeatServiceURL": "a", "HeartbeatServiceSecureURL": "b", "AgentServiceURL": "c",
          "EndpointID": "d", "ProxySetting": "10.0.0.1:80"})",
       false},
      {"{not json", false},
  };
  for (const Case& c : cases) {
    writeFile(dir / "core.json", c.content);
    EXPECT_EQ(IsValidCoreConfig((dir / "core.json").string()), c.core) << c.content;
  }
  EXPECT_FALSE(IsValidCoreConfig((dir / "missing.json").string()));

  // Three and four sit on either side of the limit. ok() is asserted first because too few
  // plug-ins is an answer, not an error.
  for (auto [count, valid] : {std::pair{4, true}, {3, false}, {0, false}}) {
    writeFile(dir / "plugin.json", plugins(count));
    Result<bool> r = IsValidPluginConfig((dir / "plugin.json").string());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, valid) << count;
  }
  // A list where a map is expected does not decode, so this gives an error where a short map gives
  // false.
  writeFile(dir / "plugin.json", R"({"PluginsLocation": []})");
  EXPECT_FALSE(IsValidPluginConfig((dir / "plugin.json").string()).ok());
  fs::remove_all(dir);
}

// In the sample path only the last folder changes, so both results lie beside the program folder,
// under Quillstream.
TEST(CoreConfigFolders, FirstTarvexOnlyAndNoneWithoutIt) {
  auto f = DeriveConfigFolders("/opt/A/Quillstream/tarvex");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->config, "/opt/A/Quillstream/config");
  EXPECT_EQ(f->backup, "/opt/A/Quillstream/config_bkp");
  EXPECT_FALSE(DeriveConfigFolders("/opt/A/Quillstream/installer"));
}

// Gives each test its own agent folder tree, with a fake clock to record the waits and a scripted
// systemctl to record the service calls. The log and the run settings are shared by the whole
// process, so they are reset both before and after a test.
class CoreConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qs-core-" + std::to_string(std::random_device()())) /
            "Quillstream";
    fs::create_directories(root_ / "tarvex");
    log::ResetForTesting();
    log::Config c;
    c.FileName = (root_ / "test.log").string();
    (void)log::Create(c);
    config::ResetRunSettingsForTesting();
    // Ends in "tarvex", so the derived folders are the ones that config() and backup() below point
    // to. This holds as long as nothing earlier in the temporary path contains that word, since
    // the first match is the one replaced.
    config::GetRunSettings().ProgramFolder = (root_ / "tarvex").string();
    systemctl_.Install("QuillstreamManager", "active");
    systemctl_.Install("Quillstream", "active");
  }
  void TearDown() override {
    log::ResetForTesting();
    config::ResetRunSettingsForTesting();
    // root_ is the Quillstream folder inside the randomly named one, so the parent has to go to
    // leave nothing behind.
    fs::remove_all(root_.parent_path());
  }

  fs::path config(std::string_view name) const { return root_ / "config" / name; }
  fs::path backup(std::string_view name) const { return root_ / "config_bkp" / name; }

  fs::path root_;
  testing::FakeClock clock_;
  testing::ScriptedSystemctl systemctl_;
};

TEST_F(CoreConfigTest, BacksUpValidFilesAfterClearingOldCopies) {
  writeFile(config(kCoreConfigFile), kValidCore);
  writeFile(config(kPluginConfigFile), plugins(4));
  writeFile(backup(kCoreConfigFile), "stale copy");

  // An Error is true when it holds a failure, so ASSERT_FALSE asks for success here.
  ASSERT_FALSE(createBackupOfConfigFolder("txn"));

  EXPECT_EQ(readFile(backup(kCoreConfigFile)), kValidCore);
  EXPECT_EQ(readFile(backup(kPluginConfigFile)), plugins(4));
  using std::chrono::seconds;
  // Each file copied costs two pauses of one second, which makes four for the two files. The
  // plug-in file had no old copy to clear, and its pauses happen all the same.
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(seconds(1), seconds(1), seconds(1), seconds(1)));
}

TEST_F(CoreConfigTest, InvalidCoreKeepsItsOlderCopyAndUnreadablePluginFails) {
  writeFile(config(kCoreConfigFile), kCoreWithoutEndpoint);
  writeFile(backup(kCoreConfigFile), kValidCore);
  // The invalid core file is passed over before the plug-in file is read, so the failure comes
  // after the core step and leaves the older core copy alone.
  Error err = createBackupOfConfigFolder("txn");
  EXPECT_TRUE(err);  // no plug-in configuration at all
  EXPECT_EQ(readFile(backup(kCoreConfigFile)), kValidCore);
  EXPECT_FALSE(fs::exists(backup(kPluginConfigFile)));
}

// One way a run can end: the two "AtEnd" texts replace the files after the backup was made, and
// the two "want" texts are what the check must leave.
struct CheckCase {
  const char* name;
  std::string coreAtEnd;
  std::string pluginAtEnd;
  bool backupPlugin;       // whether the start-up backup had a plug-in copy to make
  std::string wantCore;    // the core file after the check
  std::string wantPlugin;  // the plug-in file after the check
  bool servicesRestarted;
  bool backupCore = true;  // whether the start-up backup had a core copy to make
};

class FinalCheckTest : public CoreConfigTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(FinalCheckTest, RestoresWhatIsInvalidAndRestartsTheAgent) {
  const CheckCase& c = GetParam();
  // A file that is invalid at this point gets no copy. Three plug-ins are skipped without an
  // error, so the backup below still succeeds in those cases.
  writeFile(config(kCoreConfigFile), c.backupCore ? kValidCore : kCoreWithoutEndpoint);
  writeFile(config(kPluginConfigFile), c.backupPlugin ? plugins(4) : plugins(3));
  ASSERT_FALSE(createBackupOfConfigFolder("txn"));
  writeFile(config(kCoreConfigFile), c.coreAtEnd);
  writeFile(config(kPluginConfigFile), c.pluginAtEnd);
  // Leaves only the calls made by the final check itself to be counted.
  systemctl_.ClearCalls();

  finalRestoreCheck("txn");

  EXPECT_EQ(readFile(config(kCoreConfigFile)), c.wantCore);
  EXPECT_EQ(readFile(config(kPluginConfigFile)), c.wantPlugin);
  EXPECT_FALSE(fs::exists(root_ / "config_bkp"));
  // The program folder is a sibling of the deleted backup folder and must survive the clean-up.
  EXPECT_TRUE(fs::exists(root_ / "tarvex"));
  if (c.servicesRestarted) {
    EXPECT_THAT(systemctl_.Calls("stop"), ElementsAre("QuillstreamManager", "Quillstream"));
    EXPECT_THAT(systemctl_.Calls("start"), ElementsAre("QuillstreamManager", "Quillstream"));
  } else {
    EXPECT_THAT(systemctl_.Calls("stop"), IsEmpty());
    EXPECT_THAT(systemctl_.Calls("start"), IsEmpty());
  }
}

// In PluginDownToThree the backup holds four plug-ins and the file ends with three; 3 > 3 is
// false, so the four come back and the services restart. BothValid ends with five against four in
// the copy, so a needless restore would show up as a changed file.
INSTANTIATE_TEST_SUITE_P(
    Ends, FinalCheckTest,
    ::testing::Values(
        CheckCase{"BothValid", kValidCore, plugins(5), true, kValidCore, plugins(5), false},
        CheckCase{"CoreLostItsEndpoint", kCoreWithoutEndpoint, plugins(4), true, kValidCore,
                  plugins(4), true},
        CheckCase{"CoreTruncated", "{\"Heartbeat", plugins(4), true, kValidCore, plugins(4), true},
        CheckCase{"PluginDownToThree", kValidCore, plugins(3), true, kValidCore, plugins(4), true},
        // Nothing to put back from, yet the agent is restarted all the same.
        CheckCase{"PluginInvalidWithoutCopy", kValidCore, plugins(3), false, kValidCore, plugins(3),
                  true},
        CheckCase{"CoreInvalidWithoutCopy", kCoreWithoutEndpoint, plugins(4), true,
                  kCoreWithoutEndpoint, plugins(4), true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreConfigTest, ProgramFolderWithoutTarvexIsNeverTouched) {
  fs::path program = root_ / "installer";
  writeFile(program / "platform-tarvex", "binary");
  config::GetRunSettings().ProgramFolder = program.string();
  // Invalid on purpose: if the check did run, it would restart the services, and the systemctl
  // calls would show it.
  writeFile(config(kCoreConfigFile), kCoreWithoutEndpoint);

  EXPECT_FALSE(createBackupOfConfigFolder("txn"));
  finalRestoreCheck("txn");

  EXPECT_EQ(readFile(program / "platform-tarvex"), "binary");
  EXPECT_FALSE(fs::exists(root_ / "config_bkp"));
  EXPECT_EQ(readFile(config(kCoreConfigFile)), kCoreWithoutEndpoint);
  EXPECT_THAT(systemctl_.Calls(), IsEmpty());
}

// The end of a run reaches the check twice (before the done message, on the way out); a fault
// inside it must neither escape into the done-message step nor be tried a second time.
TEST_F(CoreConfigTest, AFaultInTheFinalCheckIsLoggedAndTheCheckRunsOnce) {
  writeFile(config(kCoreConfigFile), kValidCore);
  writeFile(config(kPluginConfigFile), plugins(4));
  ASSERT_FALSE(createBackupOfConfigFolder("txn"));
  writeFile(config(kCoreConfigFile), kCoreWithoutEndpoint);
  int opened = 0;
  // Opening a service is the first step of the restart, which follows the restore. Throwing there
  // puts the fault after the core file has been put back.
  decltype(control::NewServiceManager)::Override broken(
      control::NewServiceManager, [&opened](const std::string&) -> Result<control::ServiceManager> {
        ++opened;
        throw std::runtime_error("service table unreadable");
      });

  FinalRestoreCheckOnce check("txn");
  EXPECT_NO_THROW(check());
  EXPECT_NO_THROW(check());

  // One, not two: the throw ends the stop pass at its first service, and the second call returns
  // without checking. The valid core file below shows that the work done before the fault stays in
  // place.
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(readFile(config(kCoreConfigFile)), kValidCore);
  const std::string log = readFile(root_ / "test.log");
  EXPECT_THAT(log, HasSubstr("TXFinalRestoreCheckError Final restore check failed, Error: service "
                             "table unreadable, trace : "));
}

// A service that takes its time to stop is waited for within its one stop request, and the
// start phase begins only once both have stopped.
TEST_F(CoreConfigTest, SlowStopsAreWaitedForBeforeTheServicesStart) {
  systemctl_.StopsSlowly("QuillstreamManager", 3);
  systemctl_.StopsSlowly("Quillstream", 2);

  stopStartCoreServices();

  const auto poll = control::kStopPollInterval;
  // Three polls for the first service and two for the second make five, then comes the two-second
  // pause between the passes. Nothing follows it, because both starts succeed at the first
  // attempt.
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(poll, poll, poll, poll, poll, std::chrono::seconds(2)));
  EXPECT_THAT(systemctl_.Calls("stop"), ElementsAre("QuillstreamManager", "Quillstream"));
  EXPECT_THAT(systemctl_.Calls("start"), ElementsAre("QuillstreamManager", "Quillstream"));
  // Each start came after its service had been seen stopped.
  const std::vector<std::string> calls = systemctl_.Calls();
  for (const std::string unit : {"QuillstreamManager.service", "Quillstream.service"}) {
    // Finds the first recorded call for this verb and unit; the added spaces make both match as
    // whole words.
    auto request = [&](const std::string& verb) {
      return std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.starts_with(verb + " ") && call.ends_with(" " + unit);
      });
    };
    ASSERT_NE(request("stop"), calls.end()) << unit;
    // Iterators into the same vector compare by position, so this checks the order of the calls. A
    // start that never happened would give end() and pass here, which is why the start calls are
    // also checked above.
    ASSERT_LT(request("stop"), request("start")) << unit;
  }
  EXPECT_EQ(systemctl_.State("QuillstreamManager"), "active");
  EXPECT_EQ(systemctl_.State("Quillstream"), "active");
}

TEST_F(CoreConfigTest, ServicesThatCannotBeOpenedAreSkipped) {
  testing::ScriptedSystemctl other;  // takes over from the first, with no services installed
  other.Install("Quillstream", "active");
  stopStartCoreServices();
  // QuillstreamManager comes first in the order but is not installed here, so this also shows that
  // a failed opening does not end the pass.
  EXPECT_THAT(other.Calls("stop"), ElementsAre("Quillstream"));
  EXPECT_THAT(other.Calls("start"), ElementsAre("Quillstream"));
}

}  // namespace
}  // namespace tarvex::app
