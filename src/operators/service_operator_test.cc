#include "operators/service_operator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "config/run_settings.h"
#include "operators/operator.h"
#include "operators/test_tree.h"
#include "platform/process.h"
#include "recovery/restore.h"
#include "restore_lists/restore_lists.h"
#include "testing/fake_clock.h"
#include "testing/fake_systemctl.h"
#include "testing/platform_facts.h"

namespace tarvex::operators {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Waits = std::vector<nanoseconds>;

// What a stop request that does not take waits: polls up to the stop time-out plus 100 ms.
Waits unconfirmedStopWait() {
  Waits out(40, control::kStopPollInterval);
  out.push_back(milliseconds(100));
  return out;
}

Waits secondsOf(std::initializer_list<int> list) {
  Waits out;
  for (int s : list) out.push_back(seconds(s));
  return out;
}

Waits join(std::initializer_list<Waits> parts) {
  Waits out;
  for (const Waits& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ServiceOperatorTest : public testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    config::ResetRunSettingsForTesting();
  }
  void TearDown() override {
    config::ResetRunSettingsForTesting();
    TempTree::TearDown();
  }

  void Pause(std::int64_t seconds) {
    config::Config c;
    c.ServiceOpPauseTimeSeconds = seconds;
    config::SetForTesting(c);
  }

  std::pair<bool, Error> Run(const std::string& action, const std::string& name,
                             bool restoreOnFailure = false, bool baseService = false) {
    store::Operation op;
    op.Type = "Service";
    op.Action = action;
    op.Name = name;
    op.RestoreOnFailure = restoreOnFailure;
    op.BaseService = baseService;
    store::PackageInstallationStatus status;
    return NewOperator("1.0", "Service", op, package(), status)->Process("txn", base());
  }

  // A process named like one of the agent's, for a stop to kill.
  std::unique_ptr<platform::ChildProcess> StartNamed(const std::string& image) {
    std::filesystem::path copy = at("bin") / image;
    std::filesystem::create_directories(copy.parent_path());
    // The stand-in installer, built for this system, under the agent program's name.
    std::filesystem::copy_file(TARVEX_FAKE_INSTALLER, copy);
    platform::SpawnOptions o;
    o.program = copy.string();
    o.args = {"--sleep-ms", "300000"};
    auto child = platform::ChildProcess::Start(std::move(o));
    EXPECT_TRUE(child.ok()) << child.error().message();
    return child.ok() ? std::move(*child) : nullptr;
  }

  // Ended long before its sleep was over: by the kill signal on POSIX; on Windows, where another
  // process's kill reads as an exit, by any end.
  static bool Killed(platform::ChildProcess& child) {
    auto s = child.Wait(milliseconds(10000));
    bool killed = s.ok() && s->has_value() &&
                  (testing::kOnWindows || (*s)->String() == "signal: killed");
    if (!killed) (void)child.Kill();
    return killed;
  }

  testing::ScriptedSystemctl systemctl_;
  testing::FakeClock clock_;
};

TEST_F(ServiceOperatorTest, StartRetriesOnTheBackoffAfterThePause) {
  const std::string failed =
      "Internal | ProcessRunning | TXServiceOperationStartError : Failed to Start Service Agent "
      "after 9 retry";
  struct Case {
    std::int64_t pause;
    std::vector<std::string> states;  // after each start request
    bool restoreOnFailure;
    Waits waits;
    bool restore;
    std::string error;
  } cases[] = {
      {0, {"failed"}, false, secondsOf({30, 1, 3, 9, 27, 81, 243, 729, 900, 900}), false, failed},
      {-4, {"failed"}, true, secondsOf({30, 1, 3, 9, 27, 81, 243, 729, 900, 900}), true, failed},
      {5, {"inactive", "failed", "activating"}, true, secondsOf({5, 1, 3, 9}), false, ""},
      {5, {"active"}, true, secondsOf({5, 1}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pause);
    Waits before = clock_.Sleeps();
    systemctl_.Install("Agent", "inactive");
    systemctl_.OnStart("Agent", c.states);
    systemctl_.ClearCalls();
    Pause(c.pause);

    auto [restore, err] = Run("Start", "Agent", c.restoreOnFailure);
    EXPECT_EQ(restore, c.restore);
    EXPECT_EQ(err.message(), c.error);
    Waits waits = clock_.Sleeps();
    EXPECT_EQ(Waits(waits.begin() + static_cast<long>(before.size()), waits.end()), c.waits);
    EXPECT_EQ(systemctl_.Calls("start").size(), c.waits.size() - 1);  // one per delay
  }
  std::string log = Read("test.log");
  EXPECT_NE(log.find("Pause Service operation for 30 seconds"), std::string::npos);
  EXPECT_NE(log.find("Performing Action Start on Agent service."), std::string::npos);
  EXPECT_NE(log.find("Service - 9 start attempt: after: 15m0s"), std::string::npos);
  EXPECT_NE(log.find("Successfully started service - Agent, after 3 attempt(s)"),
            std::string::npos);
}

TEST_F(ServiceOperatorTest, StopUsesEveryMeansInTurnAndKillsTheManagerProcess) {
  // The request by the control tool does not take, the first stop attempt does not either, the
  // second does.
  systemctl_.Install("CustomName", "active");
  systemctl_.OnStop("CustomName", {"active", "active", "inactive"});
  auto manager = StartNamed(kManagerProcessName);
  ASSERT_TRUE(manager);
  Pause(7);

  auto [restore, err] = Run("Stop", "CustomName", true);
  EXPECT_FALSE(restore);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(clock_.Sleeps(),
            join({secondsOf({7, 3, 1}), unconfirmedStopWait(), secondsOf({3, 3, 3})}));
  // A stop of any service kills the manager's process when the operation is not the base one.
  EXPECT_TRUE(Killed(*manager));
  EXPECT_EQ(systemctl_.Calls("stop").size(), 3u);
  EXPECT_EQ(systemctl_.State("CustomName"), "inactive");
  std::string log = Read("test.log");
  EXPECT_NE(log.find("Successfully stopped service - CustomName, after 2 attempt(s)"),
            std::string::npos);
  EXPECT_NE(log.find("Service - CustomName already stopped"), std::string::npos);  // the recheck
}

// A service that accepts the control tool's stop and takes its time counts as stopped while it
// stops: it is neither asked again nor waited for, and the operation succeeds.
TEST_F(ServiceOperatorTest, SlowStopCountsAsStoppedWhileItIsUnderWay) {
  systemctl_.Install("CustomName", "active");
  systemctl_.StopsSlowly("CustomName", 5);

  auto [restore, err] = Run("Stop", "CustomName", true);

  EXPECT_FALSE(restore || err) << err.message();
  EXPECT_EQ(clock_.Sleeps(), secondsOf({30, 3, 3, 3}));
  EXPECT_EQ(systemctl_.Calls("stop"), std::vector<std::string>{"CustomName"});
  EXPECT_EQ(systemctl_.State("CustomName"), "deactivating");
  std::string log = Read("test.log");
  const std::string already = "Service - CustomName already stopped";
  std::size_t first = log.find(already);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(already, first + 1), std::string::npos);
}

TEST_F(ServiceOperatorTest, StopOfAStoppedBaseServiceStillRunsEveryStep) {
  config::GetRunSettings().CoreServiceName = "QuillstreamTest";
  systemctl_.Install("QuillstreamTest", "inactive");
  auto core = StartNamed(kCoreProcessName);
  ASSERT_TRUE(core);

  auto [restore, err] = Run("Stop", "ignored when base", false, true);
  EXPECT_FALSE(restore || err) << err.message();
  EXPECT_EQ(clock_.Sleeps(), secondsOf({30, 3, 3, 3}));
  EXPECT_TRUE(Killed(*core));
  // Only the control tool's request went out: the stopped service was never asked again.
  EXPECT_EQ(systemctl_.Calls("stop"), std::vector<std::string>{"QuillstreamTest"});
  std::string log = Read("test.log");
  const std::string already = "Service - QuillstreamTest already stopped";
  std::size_t first = log.find(already);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(already, first + 1), std::string::npos);
}

TEST_F(ServiceOperatorTest, MissingServiceOrUnknownActionAskForARestoreAfterThePause) {
  systemctl_.Install("Agent", "active");
  struct Case {
    std::string action, name;
    std::string error;
  } cases[] = {
      {"Start", "Gone",
       "Internal | Operational | TXServiceManagerError : Unable to find Gone Service"},
      {"Stop", "Gone",
       "Internal | Operational | TXServiceManagerError : Unable to find Gone Service"},
      {"stop", "Agent", "Internal | Operational | TXServiceManagerError : stop for Agent Service"},
      {"Restart", "Agent",
       "Internal | Operational | TXServiceManagerError : Restart for Agent Service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.name);
    Waits before = clock_.Sleeps();
    auto [restore, err] = Run(c.action, c.name, false);
    EXPECT_TRUE(restore);  // whatever RestoreOnFailure says
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(clock_.Sleeps().size(), before.size() + 1);  // the pause only
  }
  EXPECT_TRUE(systemctl_.Calls("start").empty());
  EXPECT_TRUE(systemctl_.Calls("stop").empty());
  EXPECT_EQ(systemctl_.State("Agent"), "active");
}

// The restore reverses a recorded stop through this operator: pause, back-off and all.
TEST_F(ServiceOperatorTest, RestoreStartsTheStoppedServiceAfterThePause) {
  systemctl_.Install("Agent", "inactive");
  recovery::Lists().ServiceActionList = {{"Gone", "Start"}, {"Agent", "Stop"}};
  Pause(10);
  store::PackageManifest manifest;
  manifest.Name = "pkg";
  Error err = recovery::RestorePackage("txn", base(), manifest, package(),
                                       store::PackageInstallationStatus());
  EXPECT_EQ(systemctl_.State("Agent"), "active");
  EXPECT_EQ(clock_.Sleeps(), secondsOf({10, 1, 10}));
  EXPECT_EQ(err.message(),
            "TXRestoreError : Failed to restore Gone service and Action Stop, Error : Internal | "
            "Operational | TXServiceManagerError : Unable to find Gone Service");
}

}  // namespace
}  // namespace tarvex::operators
