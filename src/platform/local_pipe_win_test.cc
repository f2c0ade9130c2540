#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <numeric>
#include <random>
#include <thread>

#include "platform/local_pipe.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"
#include "testing/fake_clock.h"

namespace tarvex::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Time realNow() {
  return Time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// The agent core's side of the pipe: named-pipe instances of a name of the test's own, with
// small buffers so that a peer that reads nothing soon blocks a writer.
class LocalPipeWinTest : public ::testing::Test {
 protected:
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

  // A dialled connection and the peer's instance it reached.
  std::pair<std::unique_ptr<LocalPipe>, UniqueHandle> connect() {
    UniqueHandle peer = serve();
    auto pipe = LocalPipe::Dial(name_);
    EXPECT_TRUE(pipe.ok()) << pipe.error().message();
    if (!pipe.ok()) return {};
    // The client is there already: this only confirms it.
    if (!::ConnectNamedPipe(peer.get(), nullptr)) {
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
    return {std::move(*pipe), std::move(peer)};
  }

  static void peerWrite(HANDLE peer, std::string_view bytes) {
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(peer, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    ASSERT_EQ(n, bytes.size());
  }

  std::string name_;
};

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
    testing::FakeClock clock;
    auto pipe = LocalPipe::Dial(name_, c.timeout);
    ASSERT_FALSE(pipe.ok());
    EXPECT_EQ(pipe.error().message(), "i/o timeout");
    auto sleeps = clock.Sleeps();
    EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), nanoseconds(0)), c.waited);
    for (nanoseconds s : sleeps) EXPECT_LE(s, milliseconds(10));
  }
}

TEST_F(LocalPipeWinTest, BytesGoBothWays) {
  auto [pipe, peer] = connect();
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->name(), name_);
  ASSERT_FALSE(pipe->Write("ping", 4));
  EXPECT_FALSE(pipe->Flush());
  char buf[16];
  DWORD n = 0;
  ASSERT_TRUE(::ReadFile(peer.get(), buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "ping");
  peerWrite(peer.get(), "pong");
  auto r = pipe->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "pong");
  EXPECT_EQ(pipe->Read(buf, 0).value_or(1), 0u);
}

TEST_F(LocalPipeWinTest, ReadDeadline) {
  auto [pipe, peer] = connect();
  ASSERT_TRUE(pipe);
  char buf[16];

  const Time deadline(realNow().point() + milliseconds(100));
  pipe->SetReadDeadline(deadline);
  auto r = pipe->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_GE(realNow().point(), deadline.point()) << "timed out before the deadline";

  // The cancelled read took nothing: what the peer sends next is read whole.
  pipe->SetReadDeadline(Time());
  std::thread writer([&, h = peer.get()] {
    std::this_thread::sleep_for(milliseconds(150));
    peerWrite(h, "hi");
  });
  r = pipe->Read(buf, sizeof buf);
  writer.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "hi");

  // A deadline set while a read is blocked ends that read.
  std::thread setter([p = pipe.get()] {
    std::this_thread::sleep_for(milliseconds(50));
    p->SetReadDeadline(Time(realNow().point() + milliseconds(50)));
  });
  r = pipe->Read(buf, sizeof buf);
  setter.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "i/o timeout");
}

TEST_F(LocalPipeWinTest, WriteDeadlineEndsAWriteThePeerDoesNotTake) {
  auto [pipe, peer] = connect();
  ASSERT_TRUE(pipe);
  const Time deadline(realNow().point() + milliseconds(100));
  pipe->SetWriteDeadline(deadline);
  std::string big(1 << 20, 'x');
  EXPECT_EQ(pipe->Write(big.data(), big.size()).message(), "i/o timeout");
  EXPECT_GE(realNow().point(), deadline.point());
}

TEST_F(LocalPipeWinTest, PassedDeadlineFailsWithoutIO) {
  auto [pipe, peer] = connect();
  ASSERT_TRUE(pipe);
  peerWrite(peer.get(), "abc");
  const Time passed[] = {
      Time(realNow().point() - seconds(1)),
      Time(Time::Point{}),
      Time(Time::Point{} - seconds(3600)),
  };
  char buf[8];
  for (const Time& t : passed) {
    pipe->SetDeadline(t);
    auto r = pipe->Read(buf, sizeof buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "i/o timeout");
    EXPECT_EQ(pipe->Write("zz", 2).message(), "i/o timeout");
  }
  DWORD avail = 1;
  ASSERT_TRUE(::PeekNamedPipe(peer.get(), nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 0u) << "nothing reached the peer";
  pipe->SetDeadline(Time());
  auto r = pipe->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "abc");
}

TEST_F(LocalPipeWinTest, CloseFromAnotherThreadCutsShortABlockedOperation) {
  struct Case {
    const char* what;
    std::function<Error(LocalPipe&)> op;
  } cases[] = {
      {"read",
       [](LocalPipe& p) {
         char buf[8];
         return p.Read(buf, sizeof buf).error();
       }},
      {"write",
       [](LocalPipe& p) {
         std::string big(4 << 20, 'x');
         return p.Write(big.data(), big.size());
       }},
  };
  for (const auto& c : cases) {
    auto [pipe, peer] = connect();
    ASSERT_TRUE(pipe);
    Error blocked;
    std::thread t([&, p = pipe.get()] { blocked = c.op(*p); });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(pipe->Close());
    t.join();
    EXPECT_EQ(blocked.message(), "file has already been closed") << c.what;
    EXPECT_FALSE(pipe->Close()) << "a second Close";
    char buf[8];
    EXPECT_EQ(pipe->Read(buf, sizeof buf).error().message(), "file has already been closed");
    EXPECT_EQ(pipe->Write("x", 1).message(), "file has already been closed");
    EXPECT_EQ(pipe->Flush().message(), "file has already been closed");
    // The peer sees the end of the stream.
    if (c.what == std::string("read")) {
      DWORD n = 0;
      EXPECT_FALSE(::ReadFile(peer.get(), buf, sizeof buf, &n, nullptr));
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    }
  }
}

TEST_F(LocalPipeWinTest, PeerCloseEndsTheStream) {
  auto [pipe, peer] = connect();
  ASSERT_TRUE(pipe);
  peerWrite(peer.get(), "bye");
  ASSERT_FALSE(pipe->Write("unread", 6));
  peer.reset();
  char buf[8];
  auto r = pipe->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "bye");  // sent before the close, so read first
  for (int i = 0; i < 2; ++i) {
    r = pipe->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, 0u) << "the end stays the end";
  }
  EXPECT_EQ(pipe->Write("x", 1).message(),
            "write " + name_ + ": " + WindowsErrorText(ERROR_BROKEN_PIPE));
}

}  // namespace
}  // namespace tarvex::platform
