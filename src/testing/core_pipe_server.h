#pragma once

// The agent core's end of the installer pipe, for tests and the demo. It serves the pipe the
// program dials for "\\.\pipe\<name>": on Windows that named pipe itself (named pipes are
// machine-wide there, so two servers of one name cannot run at once: a second Start fails); on
// POSIX the Unix-domain socket <dir>/<name>, which the program dials when TARVEX_RUNTIME_DIR is
// <dir>. It reads HTTP/1.1 requests, answers each as told and records what it received.
//
//   auto server = CorePipeServer::Start(dir);  // ASSERT_TRUE(server.ok())
//   ScopedEnv env("TARVEX_RUNTIME_DIR", dir.string());
//   (*server)->AnswerStatus(500);              // 200 unless told otherwise
//   ... run the program ...
//   ASSERT_TRUE((*server)->WaitForRequests(1, std::chrono::seconds(10)));
//   EXPECT_EQ((*server)->Requests()[0].path, "/installcomplete");
//
// Every call is safe from any thread. The server runs one thread that accepts and one per
// connection; Stop, or destruction, closes every connection, joins those threads and takes the
// pipe away (the socket file is removed), so that a dial then finds no pipe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarvex::testing {

class PipeListener;
class PipeConnection;

// One request as it arrived.
struct PipeRequest {
  std::string method;
  std::string path;  // the request target
  // In the order received, names as the client wrote them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // chunked bodies put back together
  std::string raw;   // every byte of the request, head and body as framed on the wire

  // The first value of the header, its name matched without regard to case; empty when missing.
  std::string Header(std::string_view name) const;
};

// What the server does with the requests that arrive from the moment it is told.
enum class PipeReply {
  kStatus,       // answers with the chosen status (200 at start) and body
  kNoAnswer,     // reads and records the request, then closes the connection without a word
  kCloseAtOnce,  // closes each new connection before reading anything; records nothing
  kHold,         // reads and records the request, then keeps the connection open and silent
};

class CorePipeServer {
 public:
  // Serves the pipe `name`, making `dir` when missing (tests keep their files there on every
  // system). On POSIX the socket is <dir>/<name>, replacing a socket file left behind.
  static Result<std::unique_ptr<CorePipeServer>> Start(const std::filesystem::path& dir,
                                                       const std::string& name = "installerpipe");
  ~CorePipeServer();
  CorePipeServer(const CorePipeServer&) = delete;
  CorePipeServer& operator=(const CorePipeServer&) = delete;

  // Answers with this status line and body (an HTTP/1.1 response with a Content-Length).
  void AnswerStatus(int status, std::string body = "");
  void AnswerNothing();
  void CloseAtOnce();
  // Until the client gives up and closes, or Stop.
  void Hold();
  // Called with each request once it is recorded and before it is answered, on the connection's
  // thread: how the agent core reacts to what it hears (a test may update the database here).
  void OnRequest(std::function<void(const PipeRequest&)> hook);

  // What was received so far, in order of arrival.
  std::vector<PipeRequest> Requests() const;
  // Waits, in real time and at most `timeout`, until `n` requests have been recorded.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  std::size_t Connections() const;

  // What the program opens, and names in its messages: the socket file on POSIX, the pipe's
  // name ("\\.\pipe\installerpipe") on Windows.
  const std::filesystem::path& socketPath() const { return path_; }

  // Idempotent.
  void Stop();

 private:
  explicit CorePipeServer(std::unique_ptr<PipeListener> listener);
  void acceptLoop();
  void serve(PipeConnection& conn);

  std::unique_ptr<PipeListener> listener_;
  std::filesystem::path path_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  PipeReply reply_ = PipeReply::kStatus;
  int status_ = 200;
  std::string body_;
  std::function<void(const PipeRequest&)> hook_;
  std::vector<PipeRequest> requests_;
  std::size_t connections_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tarvex::testing
