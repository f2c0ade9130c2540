#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "platform/local_pipe.h"
#include "platform/process.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"

namespace tarvex::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kPipe = R"(\\.\pipe\installerpipe)";

Time realNow() {
  return Time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// A runtime folder of its own, and the socket peer of the test: a Unix-domain listener on
// <dir>/installerpipe that accepts only when told to.
class LocalPipeTest : public ::testing::Test {
 protected:
  LocalPipeTest()
      : dir_(fs::temp_directory_path() /
             ("local_pipe_test_" + std::to_string(std::random_device{}()))),
        env_("TARVEX_RUNTIME_DIR", dir_.string()) {
    fs::create_directories(dir_);
  }
  ~LocalPipeTest() override { fs::remove_all(dir_); }

  // Listens on <dir>/<name>; with `listen` false the socket is only bound (nobody listens).
  Fd bindSocket(const std::string& name, int backlog, bool listen = true) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir_ / name).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listen) {
      EXPECT_EQ(::listen(s.get(), backlog), 0);
    }
    return s;
  }

  // Connects raw clients until the listener's queue is full; they are kept to keep it full.
  void fillQueue(const std::string& name) {
    std::string path = (dir_ / name).string();
    for (int i = 0; i < 64; ++i) {
      Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ASSERT_EQ(errno, EAGAIN);
        return;
      }
      queued_.push_back(std::move(c));
    }
    FAIL() << "the listener's queue never filled";
  }

  // A dialled connection and the peer's accepted end.
  std::pair<std::unique_ptr<LocalPipe>, Fd> connect() {
    listener_ = bindSocket("installerpipe", 4);
    auto pipe = LocalPipe::Dial(kPipe);
    EXPECT_TRUE(pipe.ok()) << pipe.error().message();
    Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(peer.valid());
    return {pipe.ok() ? std::move(*pipe) : nullptr, std::move(peer)};
  }

  fs::path dir_;
  testing::ScopedEnv env_;
  Fd listener_;
  std::vector<Fd> queued_;
};

TEST_F(LocalPipeTest, DialFailsAtOnceUnlessBusy) {
  Fd stale = bindSocket("stale", 0, /*listen=*/false);
  std::ofstream(dir_ / "plainfile") << "x";
  const std::string dir = dir_.string();
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {R"(\\.\pipe\nosuch)", "open " + dir + "/nosuch: no such file or directory"},
      {R"(\\.\pipe\stale)", "open " + dir + "/stale: connection refused"},
      {R"(\\.\pipe\plainfile)", "open " + dir + "/plainfile: connection refused"},
      {"installerpipe", "open installerpipe: invalid argument"},
      {R"(\\.\pipe\..)", R"(open \\.\pipe\..: invalid argument)"},
      {R"(\\.\pipe\a/b)", R"(open \\.\pipe\a/b: invalid argument)"},
  };
  for (const auto& c : cases) {
    testing::FakeClock clock;
    auto pipe = LocalPipe::Dial(c.name, seconds(60));
    ASSERT_FALSE(pipe.ok()) << c.name;
    EXPECT_EQ(pipe.error().message(), c.error);
    EXPECT_TRUE(clock.Sleeps().empty()) << c.name << " was waited for";
  }
}

TEST_F(LocalPipeTest, BusyPipeIsWaitedForUntilTheTimeOut) {
  Fd listener = bindSocket("installerpipe", 0);
  fillQueue("installerpipe");
  struct Case {
    std::optional<std::chrono::nanoseconds> timeout;
    std::chrono::nanoseconds waited;
  } cases[] = {
      {seconds(60), seconds(60)},
      {std::nullopt, kDefaultPipeBusyWait},
      {milliseconds(0), milliseconds(0)},
  };
  for (const auto& c : cases) {
    testing::FakeClock clock;
    auto pipe = LocalPipe::Dial(kPipe, c.timeout);
    ASSERT_FALSE(pipe.ok());
    EXPECT_EQ(pipe.error().message(), "i/o timeout");
    std::chrono::nanoseconds total{0};
    for (auto d : clock.Sleeps()) total += d;
    EXPECT_EQ(total, c.waited);
  }
  // And with the real clock, a short time-out.
  auto pipe = LocalPipe::Dial(kPipe, milliseconds(150));
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().message(), "i/o timeout");
}

// Runs `onSleep` at each wait instead of sleeping.
class HookClock final : public Clock {
 public:
  explicit HookClock(std::function<void()> onSleep) : onSleep_(std::move(onSleep)) {}
  Time Now() override { return now_; }
  void Sleep(std::chrono::nanoseconds d) override {
    now_ = Time(now_.point() + d);
    onSleep_();
  }

 private:
  Time now_ = testing::FakeClock::DefaultStart();
  std::function<void()> onSleep_;
  ScopedClock guard_{*this};
};

TEST_F(LocalPipeTest, BusyPipeThatFreesAnInstanceIsReached) {
  Fd listener = bindSocket("installerpipe", 0);
  fillQueue("installerpipe");
  std::vector<Fd> accepted;
  HookClock clock([&] {
    if (accepted.size() < 2) accepted.emplace_back(::accept4(listener.get(), nullptr, nullptr, 0));
  });
  auto pipe = LocalPipe::Dial(kPipe, seconds(60));
  ASSERT_TRUE(pipe.ok()) << pipe.error().message();
  ASSERT_FALSE((*pipe)->Write("x", 1));
  EXPECT_EQ((*pipe)->name(), kPipe);
  EXPECT_EQ((*pipe)->socketPath(), (dir_ / "installerpipe").string());
}

// The kernel's view of this process's deadline timers: "<fd>" -> what /proc says of it.
std::map<std::string, std::string> timerDescriptors() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:[timerfd]") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(info), {});
  }
  return out;
}

// A step of the system time (time synchronisation, an administrator) must not move a deadline
// already set: the timers count on the monotonic clock, armed for what was left of the deadline.
TEST_F(LocalPipeTest, DeadlinesAreTimedOnTheMonotonicClock) {
  const auto before = timerDescriptors();
  auto [pipe, peer] = connect();
  ASSERT_TRUE(pipe);
  pipe->SetDeadline(Time(realNow().point() + seconds(60)));
  int timers = 0;
  for (const auto& [fd, info] : timerDescriptors()) {
    if (before.contains(fd)) continue;
    ++timers;
    SCOPED_TRACE(info);
    EXPECT_NE(info.find("clockid: 1\n"), std::string::npos);  // CLOCK_MONOTONIC
    // Armed for what is left: under a minute from now, not some point of the boot-time clock.
    EXPECT_TRUE(info.find("it_value: (59,") != std::string::npos ||
                info.find("it_value: (58,") != std::string::npos);
  }
  EXPECT_EQ(timers, 2);
}

}  // namespace
}  // namespace tarvex::platform
