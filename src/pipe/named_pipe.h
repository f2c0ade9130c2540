#pragma once

// Client connections to local named pipes, such as the agent core's "\\.\pipe\installerpipe".
// A connection is both streams of a message client (NewClient(conn, conn)): requests are
// written into it and responses read from it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "pipe/stream.h"

namespace tarvex::platform {
class LocalPipe;
}

namespace tarvex::pipe {

// An expired deadline, or a pipe that stayed busy until the dial's time-out.
inline constexpr std::string_view kErrTimeout = "i/o timeout";
// Every operation on a closed connection, and one that Close cut short.
inline constexpr std::string_view kErrFileClosed = "file has already been closed";

// Where a connection leads: the pipe's path, for both its ends.
struct PipeAddr {
  std::string path;
  std::string Network() const { return "pipe"; }
  const std::string& String() const { return path; }
};

// One open connection. One Read and one Write may run at the same time, from two threads, each
// bounded by its own deadline; Close, the deadline setters and Flush may be called from any
// thread meanwhile.
class PipeConn final : public Reader, public Writer {
 public:
  explicit PipeConn(std::unique_ptr<platform::LocalPipe> pipe);
  // Closes the connection.
  ~PipeConn() override;
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Up to `size` bytes; 0 once the peer has closed its end. Blocks until bytes arrive, the read
  // deadline passes (kErrTimeout) or Close (kErrFileClosed).
  Result<std::size_t> Read(char* data, std::size_t size) override;
  // All `size` bytes or an error, bounded by the write deadline; a peer that has closed its end
  // gives a "broken pipe" error.
  Error Write(const char* data, std::size_t size) override;

  // Cuts short blocked operations and waits for them to return, then closes the connection.
  // Later operations fail with kErrFileClosed; a second Close does nothing. Never fails.
  Error Close();

  PipeAddr LocalAddr() const;
  PipeAddr RemoteAddr() const;

  // The zero time means no deadline. A deadline that has passed fails the next operation in its
  // direction with kErrTimeout before any I/O; a new one also bounds an operation already
  // blocked. Deadlines are real (wall-clock) times, not times of the clock seam.
  void SetDeadline(Time t);
  void SetReadDeadline(Time t);
  void SetWriteDeadline(Time t);

  // Written bytes are with the peer already; fails only on a closed connection.
  Error Flush();

 private:
  std::unique_ptr<platform::LocalPipe> pipe_;
};

// Makes pipe connections.
class PipeClient {
 public:
  virtual ~PipeClient() = default;

  // Connects to the pipe `path` ("\\.\pipe\<name>"). A busy pipe is waited for until `timeout`
  // has passed (without one, for the short wait a pipe server gives by default) and then fails
  // with kErrTimeout; the waits go through the clock seam. A missing pipe, or one nobody serves,
  // fails at once with "open <path>: <system message>".
  virtual Result<std::shared_ptr<PipeConn>> DialPipe(
      std::string_view path, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) = 0;
};

// The process's pipe client. Safe to call from any thread.
PipeClient& GetPipeClient();

}  // namespace tarvex::pipe
