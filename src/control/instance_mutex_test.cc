#include "control/instance_mutex.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <numeric>

#include "fsutil/test_support.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "testing/fake_clock.h"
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

// Another process holding the mutex's lock, the way a second run of the program would: flock(1)
// takes it and keeps it for the shell it starts, which reports its pid once the lock is held.
struct Holder {
  std::unique_ptr<platform::ChildProcess> process;
  int shellPid = 0;

  explicit Holder(const std::string& path) {
    auto pipe = platform::MakePipe(platform::PipeDirection::kChildWrites, "stdout");
    platform::SpawnOptions o;
    o.program = "flock";
    o.args = {path, "sh", "-c", "echo $$; exec sleep 300"};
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
    shellPid = std::atoi(line.c_str());
    EXPECT_GT(shellPid, 0);
  }
  // Kills the holder and everything it started, and returns once all of them are gone.
  void Die() {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, shellPid, 0));
    ASSERT_FALSE(process->Kill(true));
    ASSERT_TRUE(process->Wait().ok());
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    ::close(fd);
  }
  ~Holder() {
    if (process) (void)process->Kill(true);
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
  const std::string path = dir_ / "run/tarvexmutex";  // the folder was made, the prefix dropped
  ASSERT_TRUE(std::filesystem::exists(path));

  Holder holder(path);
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
    EXPECT_EQ(WaitForSingleObject(handle, milliseconds(1'200'000)), WaitResult::kAcquired);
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
