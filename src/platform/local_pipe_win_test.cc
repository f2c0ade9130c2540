/*
 * Checks how LocalPipe::Dial treats a pipe that is absent, busy for good, or busy and then freed.
 * Each test plays the server through serve() and, where the pipe must be busy, takes its single
 * instance with a plain CreateFileW client before dialling. A clock object made before the Dial
 * stands in for real time, so the waits can be added up or used to change the pipe's state midway.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <numeric>
#include <random>

#include "platform/clock.h"
#include "platform/local_pipe.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"
#include "testing/fake_clock.h"

namespace tarvex::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Dialling a named pipe: the agent core's side is named-pipe instances of a name of the test's own.
// What a connection does once made is shown for both systems in local_pipe_test.cc.
class LocalPipeWinTest : public ::testing::Test {
 protected:
  // The random suffix keeps test runs side by side from meeting on one machine-wide pipe name.
  LocalPipeWinTest()
      : name_(std::string(kPipePrefix) + "installerpipe_" +
              std::to_string(std::random_device{}())) {}

  UniqueHandle serve(DWORD maxInstances = PIPE_UNLIMITED_INSTANCES) {
    UniqueHandle h(::CreateNamedPipeW(Widen(name_).c_str(), PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, maxInstances,
                                      4096, 4096, 0, nullptr));
    EXPECT_TRUE(h) << WindowsErrorText(::GetLastError());
    return h;
  }

  std::string name_;
};

// A failure other than busy must not be retried: even with five seconds allowed, no sleep is
// recorded.
TEST_F(LocalPipeWinTest, DialFailsAtOnceUnlessBusy) {
  testing::FakeClock clock;
  auto missing = LocalPipe::Dial(name_, seconds(5));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + name_ + ": " + WindowsErrorText(ERROR_FILE_NOT_FOUND));
  auto notAPipe = LocalPipe::Dial("C:\\installerpipe");
  ASSERT_FALSE(notAPipe.ok());
  EXPECT_EQ(notAPipe.error().message().rfind("open C:\\installerpipe: ", 0), 0u);
  EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(LocalPipeWinTest, BusyPipeIsWaitedForUntilTheTimeOutOnTheClockSeam) {
  // One instance, taken by another client.
  UniqueHandle only = serve(1);
  // The client gets in without the server calling ConnectNamedPipe, and with a limit of one
  // instance the next open finds the pipe busy.
  UniqueHandle other(::CreateFileW(Widen(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(other);
  struct Case {
    std::optional<nanoseconds> timeout;
    nanoseconds waited;
  } cases[] = {{milliseconds(400), milliseconds(400)},
               {std::nullopt, kDefaultPipeBusyWait},
               {milliseconds(0), milliseconds(0)}};
  for (const Case& c : cases) {
    // A new clock for each case, so sleeps of the case before are not counted.
    testing::FakeClock clock;
    auto pipe = LocalPipe::Dial(name_, c.timeout);
    ASSERT_FALSE(pipe.ok());
    EXPECT_EQ(pipe.error().message(), "i/o timeout");
    auto sleeps = clock.Sleeps();
    // The sum must match exactly: 400 ms in steps of at most 10 ms takes at least 40 sleeps, and a
    // zero timeout adds up to none.
    EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), nanoseconds(0)), c.waited);
    for (nanoseconds s : sleeps) EXPECT_LE(s, milliseconds(10));
  }
}

// Runs `onSleep` at each wait instead of sleeping.
class HookClock final : public Clock {
 public:
  explicit HookClock(std::function<void()> onSleep) : onSleep_(std::move(onSleep)) {}
  Time Now() override { return now_; }
  void Sleep(std::chrono::nanoseconds d) override {
    // Time moves before the hook runs, so the hook sees the wait as already over.
    now_ = Time(now_.point() + d);
    onSleep_();
  }

 private:
  Time now_ = testing::FakeClock::DefaultStart();
  std::function<void()> onSleep_;
  // Declared last, so it is built after the members Now() and Sleep() use and destroyed before
  // them.
  ScopedClock guard_{*this};
};

TEST_F(LocalPipeWinTest, BusyPipeWhoseInstanceComesFreeIsReached) {
  UniqueHandle only = serve(1);
  UniqueHandle other(::CreateFileW(Widen(name_).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(other);
  // At the second wait the other client leaves and the server opens a fresh instance.
  int waits = 0;
  UniqueHandle fresh;
  HookClock clock([&] {
    if (++waits != 2) return;
    // Both ends close before serve(1), since the limit of one leaves no room for a second instance
    // while the old one lives.
    other.reset();
    only.reset();
    fresh = serve(1);
  });
  auto pipe = LocalPipe::Dial(name_, seconds(60));
  ASSERT_TRUE(pipe.ok()) << pipe.error().message();
  EXPECT_EQ(waits, 2);
  ASSERT_FALSE((*pipe)->Write("x", 1));
  char c = 0;
  DWORD n = 0;
  // Reading the byte from the new instance shows that Dial reached this one.
  ASSERT_TRUE(::ReadFile(fresh.get(), &c, 1, &n, nullptr));
  EXPECT_EQ(c, 'x');
  EXPECT_EQ((*pipe)->socketPath(), name_);
}

}  // namespace
}  // namespace tarvex::platform
