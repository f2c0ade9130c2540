#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarvex::platform {

// An owned handle of an open stream, closed when the object goes away. Move-only. Above the
// platform layer it is only moved from a Pipe into SpawnOptions and asked whether it holds
// anything; its native form (a descriptor on POSIX, a kernel HANDLE on Windows) is for the
// platform sources alone.
class Fd {
 public:
#ifdef _WIN32
  using Native = void*;
  static constexpr Native kNone = nullptr;
#else
  using Native = int;
  static constexpr Native kNone = -1;
#endif

  Fd() = default;
  explicit Fd(Native fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  Native get() const { return fd_; }
  bool valid() const;
  void reset();
  // Gives up ownership without closing.
  Native release() { return std::exchange(fd_, kNone); }

 private:
  Native fd_ = kNone;
};

// Our end of a pipe to a child process. Shared between the thread that reads or writes it and
// the one that may close it: Close from another thread makes a blocked Read or Write return
// "... file already closed", and the descriptor is released as soon as no call is using it, so
// the child sees its end of the stream at once.
class PipeEnd {
 public:
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // Up to `size` bytes; 0 means the child closed its end.
  Result<std::size_t> Read(char* data, std::size_t size);
  // All `size` bytes, or an error (a child that has gone gives "broken pipe" on POSIX and the
  // system's words for a closing pipe on Windows, never a signal).
  Error WriteAll(const char* data, std::size_t size);
  // A second close fails with "... file already closed".
  Error Close();
  const std::string& name() const { return name_; }

 private:
  // The platform's side of the pipe (the handle, the means to cancel a blocked call), defined by
  // each implementation.
  struct Native;
  friend struct PipeFactory;
  PipeEnd(std::unique_ptr<Native> native, std::string name);

  std::unique_ptr<Native> native_;
  std::string name_;
};

// Which way the bytes flow, seen from the child.
enum class PipeDirection { kChildReads, kChildWrites };

struct Pipe {
  std::shared_ptr<PipeEnd> parent;
  Fd child;  // handed to ChildProcess::Start, closed there once the child has it
};

Result<Pipe> MakePipe(PipeDirection direction, std::string name);

// The file ChildProcess::Start would run for `program`, a path with a separator (relative to our
// own working folder): the file itself, or on Windows, for a name without an extension of its
// own, the first file with one of the system's program extensions added (PATHEXT: "setup" runs
// "setup.exe"), as the system looks for programs there. Empty when there is no such file.
std::string ProgramFileFor(const std::string& program);

struct SpawnOptions {
  // A path with a separator is taken relative to our own working folder (not to `dir`); a bare
  // name is looked up on PATH.
  std::string program;
  std::vector<std::string> args;  // after the program itself
  std::string dir;                // working folder of the child; empty keeps ours
  // The child's standard streams; an empty Fd connects the stream to the null device.
  Fd stdinFd;
  Fd stdoutFd;
  Fd stderrFd;
};

struct ExitState {
  // Ended by itself; otherwise killed by `signal`. Windows has no signals: a child ended by
  // Kill reads as killed by 9 (SIGKILL's number), any other end as an exit with its code.
  bool exited = false;
  int code = 0;
  int signal = 0;
  std::int64_t maxRssKiB = 0;  // the child's peak resident memory; 0 where the system keeps none
  bool success() const { return exited && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string String() const;
};

// A started child process. The child starts with every signal at its default action and an
// empty signal mask (whatever this process ignores), in its own process group, with the parent's
// environment, and inherits no descriptor besides its three standard streams.
// Wait and Kill may be called from different threads.
// Dropping the object does not kill the child and never blocks: a child that is still running
// goes on by itself.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> Start(SpawnOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Waits for the end and collects it; no value when `timeout` passed first (the child keeps
  // running). Once collected, later calls give the same state.
  Result<std::optional<ExitState>> Wait(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Sends the kill signal to the child, and with `withChildren` to every process it started
  // (its process group and any descendant that left it). Fails when the child was collected.
  Error Kill(bool withChildren = false);

 private:
  // The platform's hold on the child (a process descriptor, a process handle), defined by each
  // implementation.
  struct Native;
  ChildProcess(int pid, std::unique_ptr<Native> native, std::string program);
  Result<ExitState> reap();

  const int pid_;
  const std::unique_ptr<Native> native_;
  const std::string program_;
  std::mutex mu_;
  std::optional<ExitState> state_;
};

}  // namespace tarvex::platform
