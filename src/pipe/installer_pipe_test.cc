/*
 * Runs the installer pipe's client end against a simulated agent core and checks both sides: the
 * requests the server recorded, and the lines the run added to the log. The fixture points the
 * runtime folder at a fresh directory, so the server's pipe and the log file belong to one test
 * alone. Most tests first tell the server how to behave, then connect and send, and only
 * afterwards compare. The test of the time limit puts its own clock in place before connecting,
 * because the deadline is worked out during the connect.
 */
#include "pipe/installer_pipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>

#include "pipe/http.h"
#include "pipe/named_pipe.h"
#include "platform/clock.h"
#include "platform/os_error.h"
#include "testing/core_pipe_server.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"

namespace tarvex::pipe {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::string_view kTxn = "txn-42";

// A runtime folder with the simulated agent core serving the installer pipe in it, and a log
// file to read.
class InstallerPipeTest : public ::testing::Test {
 protected:
  InstallerPipeTest()
      : dir_(fs::temp_directory_path() /
             ("installer_pipe_test_" + std::to_string(std::random_device{}()))),
        env_("TARVEX_RUNTIME_DIR", dir_.string()) {}

  void SetUp() override {
    // A failed ASSERT ends SetUp early and the test body is skipped, but TearDown still runs, so
    // it has to cope with a null server_.
    auto server = testing::CorePipeServer::Start(dir_);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    log::ResetForTesting();
    log::Config c;
    c.FileName = (dir_ / "test.log").string();
    auto [logger, err] = log::Update(c);
    ASSERT_FALSE(err) << err.message();
    logger_ = logger;
  }
  void TearDown() override {
    // The folder goes last: Windows refuses to delete open files, and remove_all without an
    // error_code throws when it fails.
    server_.reset();
    log::ResetForTesting();
    fs::remove_all(dir_);
  }

  // A log file that can't be measured, such as one not yet created, counts as empty, so the result
  // is always usable as the start offset for logEntries.
  std::uintmax_t logSize() const {
    std::error_code ec;
    auto n = fs::file_size(dir_ / "test.log", ec);
    return ec ? 0 : n;
  }

  // The log's lines from byte `from` on, each from its level on ("INFO   message").
  std::vector<std::string> logEntries(std::uintmax_t from = 0) const {
    std::ifstream in(dir_ / "test.log");
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // An EXPECT rather than an ASSERT, so a line lacking the transaction ID is reported and the
      // rest are still collected.
      EXPECT_NE(line.find(" " + std::string(kTxn) + " "), std::string::npos) << line;
      std::size_t level = line.find(": INFO ");
      // Skips the colon and space before the level: with the marker at 30 the entry starts at 32.
      // A line without the marker is kept whole, prefix included, so that it shows up in a failed
      // comparison.
      out.push_back(level == std::string::npos ? line : line.substr(level + 2));
    }
    return out;
  }

  // Declared before env_, whose initializer reads dir_: members are initialized in the order of
  // declaration.
  fs::path dir_;
  testing::ScopedEnv env_;
  std::unique_ptr<testing::CorePipeServer> server_;
  log::Log* logger_ = nullptr;
};

TEST_F(InstallerPipeTest, MessageAsTheAgentCoreReceivesIt) {
  struct Case {
    std::string name, type, path;
    std::string body;
  } cases[] = {
      {"", "", "/installcomplete", R"({"Name":"","Type":""})"},
      {"plug<in>", "a&b", "/status?x=1", R"({"Name":"plug\u003cin\u003e","Type":"a\u0026b"})"},
  };
  for (const auto& c : cases) {
    auto client = ConnectInstallerPipe();
    ASSERT_TRUE(client.ok()) << client.error().message();
    server_->AnswerStatus(200, "ignored");
    Received got = SendToAgentCore(**client, *logger_, c.name, c.type, c.path);
    ASSERT_TRUE(got.ok()) << got.error.message();
    EXPECT_EQ(got.response->Status, 200);
  }
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw,
            "POST /installcomplete HTTP/1.1\r\n"
            "Host: \r\n"
            "User-Agent: platform-tarvex\r\n"
            "Content-Length: 21\r\n"
            "\r\n"
            R"({"Name":"","Type":""})");
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].path, cases[i].path);
    EXPECT_EQ(requests[i].body, cases[i].body);
    EXPECT_EQ(requests[i].Header("content-length"), std::to_string(cases[i].body.size()));
  }
}

TEST_F(InstallerPipeTest, SendDoneLogsTheOutcomeOnly) {
  // What the program opens: the socket file, or on Windows the pipe's name.
  const std::string socket = server_->socketPath().string();
  struct Case {
    const char* what;
    std::function<void(testing::CorePipeServer&)> behave;
    bool peerGone;  // the agent core closed the connection before the message
    std::string entry;
  } cases[] = {
      {"200", [](auto& s) { s.AnswerStatus(200); }, false, "INFO   installation done sent to core"},
      {"non-200", [](auto& s) { s.AnswerStatus(503, "busy"); }, false,
       "INFO   non-ok status returned from sending done to core - status 503"},
      {"no answer", [](auto& s) { s.AnswerNothing(); }, false,
       "INFO   Error sending done to agent core EOF"},
      {"closed pipe", [](auto& s) { s.CloseAtOnce(); }, true,
       "INFO   Error sending done to agent core " +
           platform::PathError("write", socket, EPIPE).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto logged = logSize();
    c.behave(*server_);
    // Dialled directly instead of through ConnectInstallerPipe, which returns only the client,
    // because the closed-pipe case has to read from the connection itself.
    auto conn = GetPipeClient().DialPipe(kInstallerPipe, kInstallerPipeTimeout);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    if (c.peerGone) {
      char byte;
      // Waits until the close is visible at this end. Without it the write could win the race and
      // succeed, and the error would come from the read instead of being EPIPE.
      auto r = (*conn)->Read(&byte, 1);
      ASSERT_TRUE(r.ok() && *r == 0) << "the agent core did not close";
    }
    auto client = NewClient(*conn, *conn);
    SendDone(*client, *logger_, "", "", kTxn);
    EXPECT_THAT(logEntries(logged), ::testing::ElementsAre(c.entry));
  }
  // Every message but the one sent into the closed pipe reached the agent core.
  EXPECT_EQ(server_->Requests().size(), 3u);
}

// A body of unknown length, so the request goes out in chunks.
class UnsizedReader final : public Reader {
 public:
  explicit UnsizedReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> Read(char* data, std::size_t size) override {
    // At most three bytes a call, so the 21-byte body below takes seven full reads, and the eighth
    // returns 0, which ends the stream.
    std::size_t n = std::min({size, bytes_.size() - pos_, std::size_t{3}});
    bytes_.copy(data, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// The end-to-end tests trust what the simulated agent core records; so must its framing.
TEST_F(InstallerPipeTest, AgentCoreRecordsEveryRequestOfAConnection) {
  auto conn = GetPipeClient().DialPipe(kInstallerPipe);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto client = NewClient(*conn, *conn);
  Request chunked = NewRequest();
  chunked.Path = "/first";
  chunked.Headers.SetKeyValue("X-Custom", "v");
  chunked.Body = std::make_shared<UnsizedReader>("a body sent in pieces");
  Request empty = NewRequest();
  empty.Path = "/second";
  // Each response is read before the next request goes out, as Client requires. The second request
  // shows that the end of a chunked body was found correctly, since its bytes follow on the same
  // connection.
  for (const Request* r : {&chunked, &empty}) {
    ASSERT_FALSE(client->SendRequest(*r));
    Received got = client->ReceiveResponse();
    ASSERT_TRUE(got.ok()) << got.error.message();
  }
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/first");
  EXPECT_EQ(requests[0].Header("transfer-encoding"), "chunked");
  EXPECT_EQ(requests[0].Header("x-custom"), "v");
  EXPECT_EQ(requests[0].body, "a body sent in pieces");
  EXPECT_EQ(requests[1].path, "/second");
  EXPECT_EQ(requests[1].Header("Content-Length"), "0");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(server_->Connections(), 1u);
}

TEST_F(InstallerPipeTest, ConnectFailsAtOnceWithoutAnAgentCore) {
  server_->Stop();
  testing::FakeClock clock;
  auto client = ConnectInstallerPipe();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(),
            platform::PathError("open", server_->socketPath().string(), ENOENT).message());
  // Waits for a busy pipe go through the clock, so an empty list shows that a missing pipe is not
  // retried.
  EXPECT_TRUE(clock.Sleeps().empty());
}

// Real time, no waits, and every bound measured outside the clock cut to a fifth of a second.
class ShortBoundsClock final : public platform::Clock {
 public:
  Time Now() override { return real_.Now(); }
  void Sleep(std::chrono::nanoseconds) override {}
  // Keeps the span that was asked for, so a test can check the real bound while waiting only 200
  // ms.
  std::chrono::nanoseconds RealSpan(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    asked_.push_back(d);
    return std::chrono::milliseconds(200);
  }
  std::vector<std::chrono::nanoseconds> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Fetched when this object is built, before ScopedClock installs it. Fetched later, it could be
  // this very clock, and Now would call itself without end.
  platform::Clock& real_ = platform::GetClock();
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> asked_;
};

// An agent core that takes the done message and never answers cannot keep the program from
// ending: the exchange is bounded by the dial's 60 s.
TEST_F(InstallerPipeTest, SilentAgentCoreEndsTheExchangeAtTheBound) {
  server_->Hold();
  ShortBoundsClock clock;
  // Declared after the clock it installs, so it is destroyed first and the installed clock never
  // outlives its object.
  platform::ScopedClock installed(clock);
  auto client = ConnectInstallerPipe();
  ASSERT_TRUE(client.ok()) << client.error().message();
  const auto logged = logSize();
  SendDone(**client, *logger_, "", "", kTxn);
  EXPECT_THAT(logEntries(logged),
              ::testing::ElementsAre("INFO   Error sending done to agent core i/o timeout"));
  // Exactly one span is requested, the full 60 s, so the write and the read share a single
  // deadline.
  EXPECT_THAT(clock.Asked(), ::testing::ElementsAre(std::chrono::nanoseconds(seconds(60))));
  // The request did arrive, so the time ran out while waiting for the answer and not during the
  // write.
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// Both ends report the path as it was dialled, even where the pipe is really a socket file with
// another path.
TEST_F(InstallerPipeTest, ConnectionNamesThePipeAtBothEnds) {
  auto conn = GetPipeClient().DialPipe(kInstallerPipe);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  for (const PipeAddr& a : {(*conn)->LocalAddr(), (*conn)->RemoteAddr()}) {
    EXPECT_EQ(a.Network(), "pipe");
    EXPECT_EQ(a.String(), kInstallerPipe);
  }
}

}  // namespace
}  // namespace tarvex::pipe
