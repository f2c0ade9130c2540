/*
 * Drives the service operations against scripted unit states and a clock that records sleeps. A
 * test installs a unit in some state, calls an operation, then compares the result, the recorded
 * calls and the sleeps. Exact systemctl command lines are compared only when not on Windows.
 */
#include "control/service_manager.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/service.h"
#include "testing/fake_clock.h"
#include "testing/fake_systemctl.h"
#include "testing/platform_facts.h"

namespace tarvex::control {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class ServiceManagerTest : public ::testing::Test {
 protected:
  // Gives an empty manager after a failed open, because EXPECT_TRUE lets the test go on and a
  // failed result has no value to dereference.
  ServiceManager Open(const std::string& name) {
    auto m = NewServiceManager(name);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : ServiceManager{};
  }

  testing::ScriptedSystemctl systemctl_;
  testing::FakeClock clock_;
};

TEST_F(ServiceManagerTest, UnitStatesSplitIntoRunningAndStopped) {
  struct Case {
    std::string state;
    bool running, stopped;
    std::string error;
  } cases[] = {
      {"active", true, false, ""},
      {"reloading", true, false, ""},
      {"activating", true, false, ""},
      {"deactivating", false, true, ""},
      {"inactive", false, true, ""},
      {"failed", false, true, ""},
      {"dreaming", false, false, "unknown status dreaming"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    systemctl_.Install("Agent", c.state);
    ServiceManager m{"Agent", true};
    auto running = IsServiceRunning(m);
    auto stopped = IsServiceStopped(m);
    // A good result is expected to give an empty error message, so one comparison serves both the
    // known states and the unknown one.
    EXPECT_EQ(running.error().message(), c.error);
    EXPECT_EQ(stopped.error().message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(*running, c.running);
      EXPECT_EQ(*stopped, c.stopped);
    }
  }
  if (!testing::kOnWindows) {
    EXPECT_EQ(systemctl_.Calls().front(), "show --property=LoadState,ActiveState -- Agent.service");
  }
}

// No name reaches systemctl as anything but one service: options and globs find nothing.
TEST_F(ServiceManagerTest, UnknownAndImpossibleNamesAreNotInstalled) {
  systemctl_.Install("Agent", "active");
  for (std::string name : {"Missing", "-h", "Agent*", "a/b", "", "Agent Manager"}) {
    SCOPED_TRACE(name);
    auto m = NewServiceManager(name);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "Unable to find " + name + " Service");
    EXPECT_EQ(m.error().cause().message(), platform::kServiceNotInstalled);
  }
  if (testing::kOnWindows) {
    // The service control manager takes any text as a name, and knows none of these.
    EXPECT_EQ(systemctl_.Calls("show").size(), 6u);
  } else {
    // Only the names that can be units were asked about.
    EXPECT_EQ(systemctl_.Calls("show"), (std::vector<std::string>{"Missing", "-h"}));
  }
  EXPECT_EQ(systemctl_.State("Agent"), "active");
}

TEST_F(ServiceManagerTest, StopSendsTheRequestAndWaitsBoundedForTheStop) {
  systemctl_.Install("Agent", "active");
  ServiceManager m = Open("Agent");
  // Drops the query made by Open, so index 1 below counts StopService's own calls: one call comes
  // before the stop request.
  systemctl_.ClearCalls();
  auto stopped = StopService(m);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(systemctl_.Calls("stop"), std::vector<std::string>{"Agent"});
  if (!testing::kOnWindows) {
    EXPECT_EQ(systemctl_.Calls()[1], "stop --no-block --no-ask-password -- Agent.service");
  }
  EXPECT_TRUE(clock_.Sleeps().empty());  // stopped at the first look

  // A stopped service refuses the request; nothing is sent.
  systemctl_.ClearCalls();
  EXPECT_EQ(StopService(m).error().message(), platform::kServiceNotActive);
  EXPECT_TRUE(systemctl_.Calls("stop").empty());

  // One that never stops is waited for the stop time-out plus 100 ms, then reported not stopped.
  systemctl_.Install("Agent", "active");
  // The unit still reports active after the stop request, so no poll sees it stopped and the wait
  // uses up its whole time.
  systemctl_.OnStop("Agent", {"active"});
  stopped = StopService(m);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_FALSE(*stopped);
  auto sleeps = clock_.Sleeps();
  // The first stop did not sleep and the refused one returned before waiting, so the sum covers
  // this wait alone: 20000 ms of stop time-out plus 100 ms.
  EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), nanoseconds(0)), milliseconds(20100));
  // 20100 is not a multiple of 500, so at least one sleep is shorter than the interval; none may
  // be longer.
  EXPECT_EQ(*std::max_element(sleeps.begin(), sleeps.end()), kStopPollInterval);
}

TEST_F(ServiceManagerTest, StartAsksWithoutWaitingAndReleaseForgets) {
  systemctl_.Install("Agent", "inactive");
  // The unit stays in activating after the start, which counts as running; waiting for active
  // would show up as recorded sleeps.
  systemctl_.OnStart("Agent", {"activating"});
  ServiceManager m = Open("Agent");
  // An Error tests true when it holds a failure, so EXPECT_FALSE means the start was accepted.
  EXPECT_FALSE(StartService(m));
  EXPECT_EQ(systemctl_.State("Agent"), "activating");
  EXPECT_TRUE(*IsServiceRunning(m));
  EXPECT_EQ(systemctl_.Calls("start"), std::vector<std::string>{"Agent"});
  EXPECT_TRUE(clock_.Sleeps().empty());

  EXPECT_FALSE(ReleaseService(m));
  EXPECT_EQ(ReleaseService(m).message(), "service manager for Agent is not open");

  // Built by hand, since Open would already fail for a service that is not installed. The system's
  // message must arrive without an added prefix.
  Error missing = StartService(ServiceManager{"Gone", true});
  EXPECT_EQ(missing.message(),
            testing::kOnWindows
                ? std::string(platform::kServiceNotInstalled)
                : "systemctl start Gone.service: Failed to start Gone.service: Unit Gone.service "
                  "not found.");
}

}  // namespace
}  // namespace tarvex::control
