#pragma once

// The system's side of CorePipeServer: listening on the pipe and moving bytes over one
// connection. core_pipe_server.cc frames the requests and answers them on top of this, once for
// both systems; core_pipe_server_posix.cc (a Unix-domain socket) and core_pipe_server_win.cc
// (named-pipe instances with overlapped I/O) implement it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvex::testing {

// One accepted client. Used by one thread; Interrupt of its listener cuts its waits short from
// another. Destruction closes it: the client then reads the end of the stream.
class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Appends what arrives next to `buf`; false at the end of the stream, on an error and once the
  // listener has been interrupted.
  virtual bool ReadMore(std::string& buf) = 0;
  // Sends every byte, or gives up quietly (the client went away, or the listener was
  // interrupted): what a client does not take is its own test's concern.
  virtual void SendAll(std::string_view bytes) = 0;
};

class PipeListener {
 public:
  // Stops listening and takes the pipe away. Every connection it gave must be gone first.
  virtual ~PipeListener() = default;
  // What clients open: the socket file, or the pipe's name.
  virtual const std::filesystem::path& path() const = 0;
  // The next client; null once interrupted (or when listening failed for good).
  virtual std::unique_ptr<PipeConnection> Accept() = 0;
  // Makes Accept, and every blocked or later ReadMore and SendAll of the connections it gave,
  // return at once. Any thread; the listener stays valid.
  virtual void Interrupt() = 0;
};

// Listens on the pipe `name`: the Unix-domain socket <dir>/<name> on POSIX (`dir` exists), the
// named pipe "\\.\pipe\<name>" on Windows, where it fails while another server holds that name.
Result<std::unique_ptr<PipeListener>> ListenOnPipe(const std::filesystem::path& dir,
                                                   const std::string& name);

}  // namespace tarvex::testing
