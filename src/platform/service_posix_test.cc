/*
 * Feeds ParseServiceShow fixed property text and compares the state or error message, so systemctl
 * is never run.
 */
#include "platform/service.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::platform {
namespace {

// The cases also vary the form of the text: properties in either order, no final newline, a line
// without '=' and an unrelated property, none of which may disturb the result.
TEST(ServiceShowTest, ReadsTheStateSystemctlPrinted) {
  struct Case {
    std::string output;
    ServiceState state;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", ServiceState::kRunning},
      {"ActiveState=reloading\nLoadState=loaded\n", ServiceState::kRunning},
      {"LoadState=loaded\nActiveState=activating", ServiceState::kStartPending},
      {"LoadState=loaded\nActiveState=deactivating\n", ServiceState::kStopPending},
      {"LoadState=masked\nActiveState=failed\n", ServiceState::kStopped},
      // A property printed twice counts as its last value.
      {"ActiveState=active\nLoadState=loaded\nActiveState=inactive\n", ServiceState::kStopped},
      {"Id=a.service\nnot a property\nActiveState=maintenance\n", ServiceState::kStopped},
  };
  for (const auto& c : cases) {
    Result<ServiceState> state = ParseServiceShow(c.output);
    ASSERT_TRUE(state.ok()) << c.output << ": " << state.error().message();
    EXPECT_EQ(*state, c.state) << c.output;
  }
}

// "not-found" wins even over an active state, because LoadState is checked first. Without an
// ActiveState line the lookup uses an empty name, so the message ends right after "unknown status
// ".
TEST(ServiceShowTest, RefusesUnitsItCannotRead) {
  struct Case {
    std::string output, error;
  } cases[] = {
      {"LoadState=not-found\nActiveState=inactive\n", std::string(kServiceNotInstalled)},
      {"ActiveState=active\nLoadState=not-found", std::string(kServiceNotInstalled)},
      {"LoadState=loaded\n", "unknown status "},
      {"", "unknown status "},
  };
  for (const auto& c : cases) {
    Result<ServiceState> state = ParseServiceShow(c.output);
    ASSERT_FALSE(state.ok()) << c.output;
    EXPECT_EQ(state.error().message(), c.error) << c.output;
  }
}

}  // namespace
}  // namespace tarvex::platform
