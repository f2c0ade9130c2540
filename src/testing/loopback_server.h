#pragma once

// Real HTTP peers on 127.0.0.1 for tests: an HTTP or HTTPS server on a free port (cpp-httplib,
// serving from its own threads), a self-signed certificate made at test time, and a forward
// proxy (tinyproxy as a child process on POSIX, one in this process on Windows). Nothing here
// reaches beyond this machine.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace tarvex::testing {

// A certificate for 127.0.0.1 and localhost signed by its own key (EC P-256), as PEM files.
struct TlsFiles {
  std::string certPath;
  std::string keyPath;
};
Result<TlsFiles> WriteSelfSignedCertificate(const std::filesystem::path& dir);

// What a server saw of one request, recorded before its handler ran.
struct SeenRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string body;
  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class LoopbackServer {
 public:
  // A plain HTTP server; an HTTPS one when `tls` is given.
  explicit LoopbackServer(const TlsFiles* tls = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Register handlers here before Start.
  httplib::Server& server() { return *server_; }
  // Binds to 127.0.0.1 on a free port and serves until Stop (or destruction).
  void Start();
  // Stops serving; handlers blocked in WaitUntilStopping return first.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https for a TLS server).
  std::string URL(std::string_view path) const;
  std::vector<SeenRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();

  // For handlers that must stall (slow bodies, silent answers): blocks until Stop begins or `max`
  // passed; true when stopping.
  bool WaitUntilStopping(std::chrono::milliseconds max);

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<SeenRequest> seen_;
};

// A forward proxy on 127.0.0.1 and a free port, with Basic authentication when a user is given:
// tinyproxy on POSIX; on Windows, where that Linux program cannot run, a small proxy of our own
// in this process that answers as tinyproxy does. Note: tinyproxy 1.11 answers a request without
// credentials with 407 but one with wrong credentials with 401, and refuses a tunnel the same
// way; a tunnel to a port that refuses gets 500.
class ForwardProxy {
 public:
  // Fails (the test should skip) when tinyproxy is not installed or does not come up, or on
  // Windows when nothing can listen on 127.0.0.1.
  static Result<std::unique_ptr<ForwardProxy>> Start(const std::filesystem::path& dir,
                                                     const std::string& user = "",
                                                     const std::string& password = "");
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // The proxy's own log, for failure messages and for checking what reached it: tinyproxy's on
  // POSIX; on Windows our own format, one line per request holding its request line (method,
  // target as sent, version) and what the proxy did with it.
  std::string LogText() const;

 private:
  ForwardProxy() = default;
  // The in-process proxy on Windows; shared only so that its type can stay incomplete here.
  struct Relay;
  std::shared_ptr<Relay> relay_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::filesystem::path log_;
  int port_ = 0;
};

}  // namespace tarvex::testing
