#include "platform/local_pipe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "testing/scoped_env.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/os_error_win.h"
#include "platform/wide_win.h"
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"
#endif

// What a connection does once dialled, the same on every system; only the peer, the agent
// core's end, is made with each system's own calls.

namespace tarvex::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

Time realNow() {
  return Time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

#ifdef _WIN32
// One instance of a named pipe, with small buffers so that a peer reading nothing soon blocks a
// writer.
class Peer {
 public:
  explicit Peer(const std::string& name)
      : h_(::CreateNamedPipeW(Widen(name).c_str(), PIPE_ACCESS_DUPLEX,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr)) {
    EXPECT_TRUE(h_) << WindowsErrorText(::GetLastError());
  }
  // Once the client has dialled: confirms the connection.
  void Accept() {
    if (!::ConnectNamedPipe(h_.get(), nullptr)) {
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
  }
  void Write(std::string_view bytes) {
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(h_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    ASSERT_EQ(n, bytes.size());
  }
  bool Received() {
    DWORD avail = 0;
    EXPECT_TRUE(::PeekNamedPipe(h_.get(), nullptr, 0, nullptr, &avail, nullptr));
    return avail > 0;
  }
  bool SeesEnd() {
    char buf[8];
    DWORD n = 0;
    return !::ReadFile(h_.get(), buf, sizeof buf, &n, nullptr) &&
           ::GetLastError() == ERROR_BROKEN_PIPE;
  }
  void Close() { h_.reset(); }

 private:
  UniqueHandle h_;
};
#else
// A Unix-domain listener in a runtime folder of the test's own, and the connection it accepts.
class Peer {
 public:
  explicit Peer(const std::string& path) : listener_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
  }
  void Accept() {
    conn_ = Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(conn_.valid());
  }
  void Write(std::string_view bytes) {
    ASSERT_EQ(::write(conn_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  bool Received() {
    char buf[8];
    const ssize_t n = ::recv(conn_.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
    EXPECT_TRUE(n > 0 || errno == EAGAIN);
    return n > 0;
  }
  bool SeesEnd() {
    char buf[8];
    return ::read(conn_.get(), buf, sizeof buf) == 0;
  }
  void Close() { conn_.reset(); }

 private:
  Fd listener_;
  Fd conn_;
};
#endif

class LocalPipeConnectionTest : public ::testing::Test {
 protected:
  LocalPipeConnectionTest()
      : dir_(fs::temp_directory_path() /
             ("local_pipe_test_" + std::to_string(std::random_device{}()))),
        env_("TARVEX_RUNTIME_DIR", dir_.string()),
        // A name of its own: pipes are machine-wide on Windows.
        name_(std::string(kPipePrefix) + "installerpipe_" +
              std::to_string(std::random_device{}())) {
    fs::create_directories(dir_);
  }
  ~LocalPipeConnectionTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A dialled connection and the peer's end of it.
  std::pair<std::unique_ptr<LocalPipe>, std::unique_ptr<Peer>> connect() {
    auto path = PipeSocketPath(name_);
    EXPECT_TRUE(path.ok()) << path.error().message();
    auto peer = std::make_unique<Peer>(*path);
    auto pipe = LocalPipe::Dial(name_);
    EXPECT_TRUE(pipe.ok()) << pipe.error().message();
    if (!pipe.ok()) return {};
    peer->Accept();
    return {std::move(*pipe), std::move(peer)};
  }

  // What writing to a peer that has gone says, in the system's words.
  std::string brokenPipe(const LocalPipe& pipe) const {
#ifdef _WIN32
    return "write " + pipe.socketPath() + ": " + WindowsErrorText(ERROR_BROKEN_PIPE);
#else
    return "write " + pipe.socketPath() + ": broken pipe";
#endif
  }

  fs::path dir_;
  testing::ScopedEnv env_;
  std::string name_;
};

TEST_F(LocalPipeConnectionTest, BytesGoBothWays) {
  auto [pipe, peer] = connect();
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->name(), name_);
  ASSERT_FALSE(pipe->Write("ping", 4));
  EXPECT_FALSE(pipe->Flush());
  EXPECT_TRUE(peer->Received());
  peer->Write("pong");
  char buf[16];
  auto r = pipe->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "pong");
  EXPECT_EQ(pipe->Read(buf, 0).value_or(1), 0u);
}

TEST_F(LocalPipeConnectionTest, ReadDeadline) {
  auto [pipe, peer] = connect();
  ASSERT_TRUE(pipe);
  char buf[16];

  const Time deadline(realNow().point() + milliseconds(100));
  pipe->SetReadDeadline(deadline);
  auto r = pipe->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_GE(realNow().point(), deadline.point()) << "timed out before the deadline";

  // The zero time removes the deadline: the next read waits for the peer's bytes, and the read
  // the deadline ended took none of them.
  pipe->SetReadDeadline(Time());
  std::thread writer([p = peer.get()] {
    std::this_thread::sleep_for(milliseconds(150));
    p->Write("hi");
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

TEST_F(LocalPipeConnectionTest, WriteDeadlineEndsAWriteThePeerDoesNotTake) {
  auto [pipe, peer] = connect();
  ASSERT_TRUE(pipe);
  const Time deadline(realNow().point() + milliseconds(100));
  pipe->SetWriteDeadline(deadline);
  // More than the buffers on the way hold.
  std::string big(16 << 20, 'x');
  EXPECT_EQ(pipe->Write(big.data(), big.size()).message(), "i/o timeout");
  EXPECT_GE(realNow().point(), deadline.point());
}

TEST_F(LocalPipeConnectionTest, PassedDeadlineFailsWithoutIO) {
  auto [pipe, peer] = connect();
  ASSERT_TRUE(pipe);
  peer->Write("abc");
  const Time passed[] = {
      Time(realNow().point() - seconds(1)), Time(Time::Point{}),  // the epoch itself
      Time(Time::Point{} - seconds(3600)),                        // before it
  };
  char buf[8];
  for (const Time& t : passed) {
    pipe->SetDeadline(t);
    auto r = pipe->Read(buf, sizeof buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "i/o timeout");
    Error w = pipe->Write("zz", 2);
    EXPECT_EQ(w.message(), "i/o timeout");
  }
  EXPECT_FALSE(peer->Received()) << "nothing was written meanwhile";
  pipe->SetDeadline(Time());
  auto r = pipe->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(std::string(buf, *r), "abc");
}

TEST_F(LocalPipeConnectionTest, CloseFromAnotherThreadCutsShortABlockedOperation) {
  struct Case {
    const char* what;
    std::function<Error(LocalPipe&)> op;
  } cases[] = {
      {"read",
       [](LocalPipe& p) {
         char buf[8];
         return p.Read(buf, sizeof buf).error();
       }},
      // More than the buffers on the way hold, with a peer that reads nothing.
      {"write",
       [](LocalPipe& p) {
         std::string big(16 << 20, 'x');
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
    // Everything after Close fails alike; the peer sees the end of the stream.
    char buf[8];
    EXPECT_EQ(pipe->Read(buf, sizeof buf).error().message(), "file has already been closed");
    EXPECT_EQ(pipe->Write("x", 1).message(), "file has already been closed");
    EXPECT_EQ(pipe->Flush().message(), "file has already been closed");
    if (c.what == std::string("read")) {
      EXPECT_TRUE(peer->SeesEnd());
    }
  }
}

TEST_F(LocalPipeConnectionTest, PeerCloseEndsTheStream) {
  struct Case {
    const char* what;
    bool leaveOursUnread;
  } cases[] = {{"clean close", false}, {"close with our bytes unread", true}};
  for (const auto& c : cases) {
    auto [pipe, peer] = connect();
    ASSERT_TRUE(pipe);
    peer->Write("bye");
    if (c.leaveOursUnread) {
      ASSERT_FALSE(pipe->Write("unread", 6));
    }
    peer->Close();
    char buf[8];
    auto r = pipe->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    // Bytes sent before the close arrive first, also when the close reset the connection.
    EXPECT_EQ(std::string(buf, *r), "bye") << c.what;
    r = pipe->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, 0u) << c.what;
    r = pipe->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u) << c.what << ": the end stays the end";
    // Writing to a peer that has gone is an error, not a signal that ends the test.
    EXPECT_EQ(pipe->Write("x", 1).message(), brokenPipe(*pipe)) << c.what;
  }
}

}  // namespace
}  // namespace tarvex::platform
