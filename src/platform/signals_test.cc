#include "platform/signals.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvex::platform {
namespace {

// One arrival is held at a time: a second one before the first is taken is dropped, and after
// it is taken the next one is held again.
TEST(SignalsTest, CaughtSignalsAreHeldOneAtATimeForNextSignal) {
  ASSERT_FALSE(CatchTerminationSignals());
  ASSERT_FALSE(CatchTerminationSignals()) << "a second call changes nothing";
  struct Case {
    std::vector<int> raised;
    int taken;
  } cases[] = {
      {{kSignalTerminate}, kSignalTerminate},
      {{kSignalHangUp, kSignalInterrupt}, kSignalHangUp},
      {{kSignalQuit}, kSignalQuit},
      {{kSignalInterrupt, kSignalTerminate, kSignalQuit}, kSignalInterrupt},
  };
  for (const Case& c : cases) {
    for (int s : c.raised) ASSERT_FALSE(RaiseSignal(s)) << s;
    auto got = NextSignal();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.taken);
  }
  EXPECT_EQ(SignalName(kSignalTerminate), "terminated");
  EXPECT_EQ(SignalName(9), "signal 9");
}

}  // namespace
}  // namespace tarvex::platform
