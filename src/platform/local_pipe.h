#pragma once

// The client end of a local named pipe, such as the agent core's "\\.\pipe\installerpipe": a
// bidirectional byte stream with a deadline for each direction, whose blocked operations Close
// can cut short from another thread.
//
// On Windows that is the named pipe itself, used with overlapped I/O. On POSIX a pipe
// "\\.\pipe\<name>" is the Unix-domain stream socket <runtime dir>/<name> (the runtime folder of
// named_objects.h). A listener whose queue of waiting connections is full stands for a pipe whose
// instances are all busy.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tarvex::platform {

// An expired deadline, or a dial that found the pipe busy until its time-out.
inline constexpr std::string_view kErrPipeTimeout = "i/o timeout";
// Any operation on a closed connection, and one that Close cut short.
inline constexpr std::string_view kErrPipeClosed = "file has already been closed";
// The prefix every pipe name carries.
inline constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

// How long a dial without a time-out waits for a busy pipe before giving up: what a pipe server
// gets as its default wait unless it names one.
inline constexpr std::chrono::milliseconds kDefaultPipeBusyWait(50);

// What the system opens for a pipe name: the socket file on POSIX, the pipe name itself on
// Windows; or the "open" error of a name that is no pipe name (or would leave the runtime folder).
Result<std::string> PipeSocketPath(std::string_view name);

// One open connection. One Read and one Write may run at the same time, from two threads.
class LocalPipe {
 public:
  // Connects to the pipe `name`. A busy pipe is tried again until `timeout` has passed (without
  // one, for kDefaultPipeBusyWait), then the dial fails with kErrPipeTimeout; those waits go
  // through the clock seam. Any other failure, a missing pipe or one nobody listens on included,
  // ends the dial at once with "open <socket path>: <system message>" (on Windows the pipe's
  // path).
  static Result<std::unique_ptr<LocalPipe>> Dial(
      std::string_view name, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  // Closes the connection (see Close).
  ~LocalPipe();
  LocalPipe(const LocalPipe&) = delete;
  LocalPipe& operator=(const LocalPipe&) = delete;

  // Up to `size` bytes; 0 means the peer has closed its end (a `size` of 0 reads nothing and gives
  // 0 too). Blocks until bytes arrive, the read deadline passes (kErrPipeTimeout) or Close
  // (kErrPipeClosed).
  Result<std::size_t> Read(char* data, std::size_t size);
  // All `size` bytes, or an error; a failed write may have sent part of them. A peer that has
  // closed its end gives "write <socket path>: <the system's broken-pipe text>", never a signal.
  Error Write(const char* data, std::size_t size);

  // Cuts short every blocked Read and Write, waits until they have returned, then closes the
  // socket. A second Close does nothing. Never fails. Any thread may call it.
  Error Close();

  // Deadlines are given as points on the system's real-time clock, not the clock seam: they bound
  // waits in the kernel. What is left of one when it is set is then measured on the monotonic
  // clock, so a later step of the system time neither brings it forward nor puts it off. The zero
  // time removes the deadline. A deadline that has passed makes the next operation in that
  // direction fail without any I/O; a new deadline also applies to an operation already blocked.
  // Any thread may set them.
  void SetDeadline(Time t);
  void SetReadDeadline(Time t);
  void SetWriteDeadline(Time t);

  // Bytes written have already been handed to the peer's end: there is nothing to flush. Fails
  // only on a closed connection.
  Error Flush();

  // The pipe name as dialled.
  const std::string& name() const { return name_; }
  const std::string& socketPath() const { return path_; }

 private:
  struct Impl;  // the connection and what cuts its waits short
  LocalPipe(std::unique_ptr<Impl> impl, std::string name, std::string path);

  std::unique_ptr<Impl> impl_;
  std::string name_;
  std::string path_;
};

}  // namespace tarvex::platform
