#include "control/instance_mutex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>

#include "fsutil/test_support.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "testing/fake_clock.h"
#include "testing/platform_facts.h"
#include "testing/scoped_env.h"

namespace tarvex::control {
namespace {

using fsutil::testsupport::TempDir;
using platform::WaitResult;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A fake clock that lets the test act in the middle of a wait, at a given sleep.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(std::function<void(std::size_t)> onSleep) : onSleep_(std::move(onSleep)) {}
  Time Now() override { return now_; }
  void Sleep(nanoseconds d) override {
    sleeps.push_back(d);
    now_ = Time(now_.point() + d);
    onSleep_(sleeps.size());
  }
  std::vector<nanoseconds> sleeps;

 private:
  std::function<void(std::size_t)> onSleep_;
  Time now_ = testing::FakeClock::DefaultStart();
  platform::ScopedClock guard_{*this};
};

// Another process holding the mutex, the way a second run of the program would: the holder
// takes it with the same code and reports its pid once it holds it.
struct Holder {
  std::unique_ptr<platform::ChildProcess> process;
  int pid = 0;

  explicit Holder(const std::string& name) {
    auto pipe = platform::MakePipe(platform::PipeDirection::kChildWrites, "stdout");
    platform::SpawnOptions o;
    o.program = TARVEX_MUTEX_HOLDER;
    o.args = {name};
    o.stdoutFd = std::move(pipe->child);
    auto child = platform::ChildProcess::Start(std::move(o));
    EXPECT_TRUE(child.ok()) << child.error().message();
    if (!child.ok()) return;
    process = std::move(*child);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      auto n = pipe->parent->Read(&c, 1);
      if (!n.ok() || *n == 0) break;
      line += c;
    }
    pid = std::atoi(line.c_str());
    EXPECT_EQ(pid, process->pid());
  }
  // Kills the holder and returns once it is gone and collected.
  void Die() {
    ASSERT_FALSE(process->Kill());
    ASSERT_TRUE(process->Wait().ok());
  }
  ~Holder() {
    if (process) (void)process->Kill();
  }
};

class InstanceMutexTest : public ::testing::Test {
 protected:
  TempDir dir_;
  testing::ScopedEnv runtime_{"TARVEX_RUNTIME_DIR", dir_ / "run"};
};

TEST_F(InstanceMutexTest, HeldByAnotherProcessItTimesOutThenComesFreeWhenTheHolderDies) {
  auto [handle, err] = CreateMutex("Global\\tarvexmutex");
  ASSERT_TRUE(handle);
  EXPECT_FALSE(err) << err.message();
  if (!testing::kOnWindows) {
    // A lock file in the runtime folder (which was made), the prefix dropped.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "run/tarvexmutex"));
  }

  Holder holder("Global\\tarvexmutex");
  {
    testing::FakeClock clock;
    EXPECT_EQ(WaitForSingleObject(handle, milliseconds(1'200'000)), WaitResult::kTimedOut);
    auto sleeps = clock.Sleeps();
    EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), nanoseconds(0)),
              milliseconds(1'200'000));
    EXPECT_LE(*std::max_element(sleeps.begin(), sleeps.end()), milliseconds(100));
  }
  {
    SteppingClock clock([&](std::size_t n) {
      if (n == 3) holder.Die();
    });
    // Windows tells that the holder died holding it; on POSIX its lock is simply gone.
    EXPECT_EQ(WaitForSingleObject(handle, milliseconds(1'200'000)),
              testing::kOnWindows ? WaitResult::kAbandoned : WaitResult::kAcquired);
    EXPECT_EQ(clock.sleeps.size(), 3u);  // taken at the first look after the holder died
  }
}

TEST_F(InstanceMutexTest, SecondHandleWaitsForReleaseOrClose) {
  testing::FakeClock clock;
  auto [first, created] = CreateMutex("Global\\tarvexmutex");
  auto [second, exists] = CreateMutex("Global\\tarvexmutex");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(created);
  EXPECT_EQ(exists.message(), "Cannot create a file when that file already exists.");

  EXPECT_EQ(WaitForSingleObject(first, milliseconds(0)), WaitResult::kAcquired);
  EXPECT_EQ(WaitForSingleObject(first, milliseconds(0)), WaitResult::kAcquired);  // held already
  EXPECT_EQ(WaitForSingleObject(second, milliseconds(0)), WaitResult::kTimedOut);
  ReleaseMutex(first);
  EXPECT_EQ(first->Release().message(), "Attempt to release mutex not owned by caller.");
  EXPECT_EQ(WaitForSingleObject(second, milliseconds(0)), WaitResult::kAcquired);
  CloseHandle(second);  // closing gives it up too
  EXPECT_FALSE(second);
  EXPECT_EQ(WaitForSingleObject(second, milliseconds(0)), WaitResult::kFailed);
  EXPECT_EQ(WaitForSingleObject(first, milliseconds(0)), WaitResult::kAcquired);
  EXPECT_TRUE(clock.Sleeps().empty());

  auto [none, bad] = CreateMutex("Global\\..\\escape");
  EXPECT_FALSE(none);
  EXPECT_TRUE(bad);
  EXPECT_FALSE(EnableCurrentProcessPrivilege("SeDebugPrivilege"));
}

}  // namespace
}  // namespace tarvex::control
