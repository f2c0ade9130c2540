#pragma once

// The agent core's end of the installer pipe, for tests and the demo. It listens on the
// Unix-domain socket <dir>/installerpipe, which is what the program dials for
// "\\.\pipe\installerpipe" when TARVEX_RUNTIME_DIR is <dir>; it reads HTTP/1.1 requests, answers
// each as told and records what it received.
//
//   auto server = CorePipeServer::Start(dir);  // ASSERT_TRUE(server.ok())
//   ScopedEnv env("TARVEX_RUNTIME_DIR", dir.string());
//   (*server)->AnswerStatus(500);              // 200 unless told otherwise
//   ... run the program ...
//   ASSERT_TRUE((*server)->WaitForRequests(1, std::chrono::seconds(10)));
//   EXPECT_EQ((*server)->Requests()[0].path, "/installcomplete");
//
// Every call is safe from any thread. The server runs one thread that accepts and one per
// connection; Stop, or destruction, closes every connection, joins those threads and removes
// the socket file.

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
#include "platform/process.h"

namespace tarvex::testing {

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
  // Listens on <dir>/<name>, making `dir` when missing and replacing a socket file left behind.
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

  const std::filesystem::path& socketPath() const { return path_; }

  // Idempotent.
  void Stop();

 private:
  CorePipeServer(platform::Fd listener, platform::Fd stop, std::filesystem::path path);
  void acceptLoop();
  void serve(platform::Fd conn);
  // Reads more bytes into `buf`; false at the end of the stream, on an error or on Stop.
  bool readMore(int fd, std::string& buf);
  bool readRequest(int fd, std::string& buf, PipeRequest& out);
  void sendAll(int fd, std::string_view bytes);

  platform::Fd listener_;
  platform::Fd stop_;  // readable once Stop has begun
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
