/*
 * Starts child processes with posix_spawn, exchanges bytes with them over pipes, and waits for or
 * kills them. MakePipe gives a parent end and a child end; the child end moves through
 * SpawnOptions into Start, which closes our copy after the spawn. The parent end is non-blocking
 * and paired with an eventfd, so that Close can wake a call blocked in another thread. Wait first
 * watches for the child's end without collecting it, then reap collects it under `mu_` and stores
 * the result in `state_`. Kill holds the same lock, so it cannot signal a pid that has been
 * collected.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_tree_posix.h"
#include "platform/sigpipe_posix.h"

extern char** environ;

namespace tarvex::platform {

namespace {

constexpr char kPathListSeparator = ':';
constexpr std::string_view kNotFoundInSearchPath = "executable file not found in $PATH";

}  // namespace

Fd::~Fd() { reset(); }

// The source is left empty, so one object alone closes the descriptor.
Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a move onto itself would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool Fd::valid() const { return fd_ >= 0; }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Keeps the descriptor open while calls are using it. `busy` counts those calls and `closed` turns
// new ones away; Close closes `fd` itself when `busy` is 0, otherwise the last leave() does.
// Closing it under a blocked call could let its number pass to another file, which that call would
// then read or write.
struct PipeEnd::Native {
  Native(int fd, int cancelFd) : fd(fd), cancelFd(cancelFd) {}
  ~Native() {
    if (fd >= 0) ::close(fd);
    if (cancelFd >= 0) ::close(cancelFd);
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  // A true result must be matched by one leave(), or a later Close would not release the
  // descriptor. After false, leave() must not be called.
  bool enter() {
    std::lock_guard lock(mu);
    if (closed) return false;
    ++busy;
    return true;
  }

  void leave() {
    std::lock_guard lock(mu);
    --busy;
    if (closed && busy == 0 && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  // Waits until the descriptor is ready for `events` or the pipe is closed under us.
  Error waitReady(short events, const char* op, const std::string& name) {
    // The eventfd is not read anywhere, so once Close has written to it, it stays readable and
    // wakes every call waiting here, not just one.
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError(op, name, errno);
      }
      if (fds[1].revents != 0) return Error(Format("%s %s: file already closed", op, name));
      // A hang-up or error on the pipe also ends the wait; the caller's next read or write then
      // reports it.
      return Error();
    }
  }

  std::mutex mu;
  int fd;
  int cancelFd;
  int busy = 0;
  bool closed = false;
};

struct PipeFactory {
  static std::shared_ptr<PipeEnd> make(int fd, int cancelFd, std::string name) {
    // The constructor is private and std::make_shared could not reach it, so this friend calls
    // `new` itself.
    return std::shared_ptr<PipeEnd>(
        new PipeEnd(std::make_unique<PipeEnd::Native>(fd, cancelFd), std::move(name)));
  }
};

PipeEnd::PipeEnd(std::unique_ptr<Native> native, std::string name)
    : native_(std::move(native)), name_(std::move(name)) {}

PipeEnd::~PipeEnd() = default;

Result<std::size_t> PipeEnd::Read(char* data, std::size_t size) {
  Native& n = *native_;
  if (!n.enter()) return Error(Format("read %s: file already closed", name_));
  for (;;) {
    // Reads first and waits only on EAGAIN, so available data costs no poll. A result of 0 is the
    // end of the stream and is returned as it is.
    ssize_t got = ::read(n.fd, data, size);
    if (got >= 0) {
      n.leave();
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      // The error is built before leave(), which may close the descriptor and change errno.
      Error err = PathError("read", name_, errno);
      n.leave();
      return err;
    }
    if (Error err = n.waitReady(POLLIN, "read", name_)) {
      n.leave();
      return err;
    }
  }
}

// A failure does not tell how many bytes went out before it, so the caller cannot resume from the
// middle.
Error PipeEnd::WriteAll(const char* data, std::size_t size) {
  Native& n = *native_;
  if (!n.enter()) return Error(Format("write %s: file already closed", name_));
  Error result;
  {
    SigpipeGuard sigpipe;
    while (size > 0) {
      ssize_t put = ::write(n.fd, data, size);
      if (put >= 0) {
        // A write may take just a part: of 100000 bytes, 65536 may go first, and the loop goes on
        // with the remaining 34464.
        data += put;
        size -= static_cast<std::size_t>(put);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        result = n.waitReady(POLLOUT, "write", name_);
        if (result) break;
        continue;
      }
      // Copied first, because the call below may change errno.
      int err = errno;
      sigpipe.Failed(err);
      result = PathError("write", name_, err);
      break;
    }
  }
  n.leave();
  return result;
}

Error PipeEnd::Close() {
  Native& n = *native_;
  std::lock_guard lock(n.mu);
  if (n.closed) return Error(Format("close %s: file already closed", name_));
  n.closed = true;
  if (n.busy == 0) {
    if (n.fd >= 0) ::close(n.fd);
    n.fd = -1;
  } else {
    // A call is still inside, so the descriptor is left for its leave() to close; this write wakes
    // it if it is blocked in poll.
    std::uint64_t one = 1;
    if (::write(n.cancelFd, &one, sizeof one) < 0) {
      // The counter cannot overflow from a single close; nothing else can fail here.
    }
  }
  return Error();
}

Result<Pipe> MakePipe(PipeDirection direction, std::string name) {
  int fds[2];
  // Close-on-exec is set at creation, so a program started from another thread in the meantime
  // cannot keep an end open and hold back the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return PathError("pipe", name, errno);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel < 0) return PathError("pipe", name, errno);
  Pipe pipe;
  Fd parent;
  if (direction == PipeDirection::kChildReads) {
    pipe.child = std::move(readEnd);
    parent = std::move(writeEnd);
  } else {
    pipe.child = std::move(writeEnd);
    parent = std::move(readEnd);
  }
  // Just our end becomes non-blocking. The two ends have separate status flags, so the child gets
  // an ordinary blocking stream.
  int flags = ::fcntl(parent.get(), F_GETFL);
  if (flags < 0 || ::fcntl(parent.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    ::close(cancel);
    return PathError("pipe", name, err);
  }
  pipe.parent = PipeFactory::make(parent.release(), cancel, std::move(name));
  return pipe;
}

std::string ExitState::String() const {
  if (exited) return Format("exit status %d", code);
  std::string name = ::strsignal(signal) ? ::strsignal(signal) : "";
  // Lowers an ASCII capital: 'K' (75) becomes 'k' (107), so "Killed" gives "signal: killed".
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return "signal: " + name;
}

namespace {

// The first executable regular file named `name` in a folder of PATH.
std::string lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  std::size_t start = 0;
  // An empty entry means the current folder, and `<=` lets one at the very end count: "/bin:"
  // searches "/bin" and then ".". An unset PATH searches "." alone.
  while (start <= path.size()) {
    std::size_t end = path.find(kPathListSeparator, start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    // Folders can pass the X_OK test too, so the file type is checked as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

// Frees both spawn structures on every way out of Start. Copying is off because two copies would
// destroy the same contents twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

struct ChildProcess::Native {
  explicit Native(int pidFd) : pidFd(pidFd) {}
  ~Native() {
    if (pidFd >= 0) ::close(pidFd);
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  const int pidFd;  // -1 when the kernel gives none
};

std::string ProgramFileFor(const std::string& program) {
  // Looks for a regular file without asking for execute permission, so Start may still fail on it.
  // The error code keeps the check from throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(program, ec) ? program : std::string();
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(SpawnOptions options) {
  if (options.program.empty()) return Error("exec: no command");
  std::string path = options.program;
  if (path.find('/') == std::string::npos) {
    path = lookPath(options.program);
    if (path.empty()) {
      return Error(Format("exec: %q: %s", options.program, kNotFoundInSearchPath));
    }
  } else {
    std::error_code ec;
    // The child changes to `dir` before it runs the program, which would give a relative path
    // another meaning. With our folder /srv and `dir` /tmp, "bin/tool" must stay /srv/bin/tool.
    auto abs = std::filesystem::absolute(path, ec);
    if (!ec) path = abs.string();
  }
  if (!options.dir.empty()) {
    struct stat st {};
    // Checked ahead of the spawn so that the error names the folder; a failure inside posix_spawn
    // is reported against the program's path.
    if (::stat(options.dir.c_str(), &st) != 0) return PathError("chdir", options.dir, errno);
    if (!S_ISDIR(st.st_mode)) return PathError("chdir", options.dir, ENOTDIR);
  }

  SpawnSetup setup;
  const Fd* streams[3] = {&options.stdinFd, &options.stdoutFd, &options.stderrFd};
  // The index is the child's descriptor number. File actions run in the order they are added:
  // streams, folder, then closing everything from 3 up. Closing first would take away the
  // descriptors still to be duplicated.
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->valid()) {
      ::posix_spawn_file_actions_adddup2(&setup.actions, streams[i]->get(), i);
    } else {
      ::posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null",
                                         i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!options.dir.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.dir.c_str());
  }
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Ignored signals and the signal mask would otherwise pass through exec to the child. Process
  // group 0 makes the child lead a group numbered by its own pid, which the group signals in
  // KillTree depend on.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setflags(
      &setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argStore;
  argStore.reserve(options.args.size() + 1);
  argStore.push_back(options.program);
  for (const auto& a : options.args) argStore.push_back(a);
  // These pointers lead into the strings of `argStore`, so it must be complete before this loop
  // and live until the spawn returns. The first argument is the program as the caller wrote it,
  // not the resolved path.
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // The child holds its own copies now (or never will).
  options.stdinFd.reset();
  options.stdoutFd.reset();
  options.stderrFd.reset();
  // posix_spawn returns its error number directly, so errno is not consulted.
  if (rc != 0) return PathError("fork/exec", path, rc);
  // Not every C library wraps this call; the kernel has had it since 5.3.
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd >= 0) ::fcntl(pidFd, F_SETFD, FD_CLOEXEC);
  // Doing without a process descriptor is no failure: Wait then looks in short steps, and a tree
  // kill signals by pid.
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, std::make_unique<Native>(pidFd < 0 ? -1 : pidFd), path));
}

ChildProcess::ChildProcess(int pid, std::unique_ptr<Native> native, std::string program)
    : pid_(pid), native_(std::move(native)), program_(std::move(program)) {}

ChildProcess::~ChildProcess() {
  {
    std::lock_guard lock(mu_);
    // Collects a child that has already ended, so it does not linger as a zombie. WNOHANG leaves a
    // running one alone without blocking.
    if (!state_) {
      int status = 0;
      (void)::waitpid(pid_, &status, WNOHANG);
    }
  }
}

// Wait calls this after it has seen the child end, so wait4 should return at once and not keep
// Kill waiting for the lock. A second caller gets the stored state, since a child can be collected
// just once.
Result<ExitState> ChildProcess::reap() {
  std::lock_guard lock(mu_);
  if (state_) return *state_;
  int status = 0;
  rusage usage{};
  for (;;) {
    pid_t r = ::wait4(pid_, &status, 0, &usage);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return Error(Format("wait: %s", ErrnoText(r < 0 ? errno : ECHILD)));
  }
  ExitState s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  // Linux gives this figure in KiB already, so it needs no conversion.
  s.maxRssKiB = usage.ru_maxrss;
  state_ = s;
  return s;
}

Result<std::optional<ExitState>> ChildProcess::Wait(
    std::optional<std::chrono::milliseconds> timeout) {
  {
    std::lock_guard lock(mu_);
    if (state_) return std::optional<ExitState>(*state_);
  }
  // The child is only collected under the lock (reap), so Kill never signals a recycled pid;
  // until then we only watch for its end.
  if (!timeout) {
    siginfo_t info{};
    // WNOWAIT reports the end but leaves the child uncollected, so its pid stays taken until reap
    // runs under the lock.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return Error(Format("wait: %s", ErrnoText(errno)));
    }
  } else {
    // The deadline is fixed once, so interrupted calls that start over do not stretch the timeout.
    auto deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Time that has run out becomes 0, so a zero timeout still looks once. The upper bound keeps
      // the value within poll's int.
      int ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      if (native_->pidFd >= 0) {
        // A process descriptor becomes readable when its process ends, and polling it collects
        // nothing.
        pollfd p{native_->pidFd, POLLIN, 0};
        int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(Format("wait: %s", ErrnoText(errno)));
        if (n == 0) return std::optional<ExitState>();
        break;
      }
      // Without a process descriptor, look in short steps.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        return Error(Format("wait: %s", ErrnoText(errno)));
      }
      // With WNOHANG the call also succeeds when nothing has ended; `si_pid` then stays 0, which
      // is why `info` is cleared on each round.
      if (info.si_pid != 0) break;
      if (ms == 0) return std::optional<ExitState>();
      // Sleeps at most 5 ms, and less near the deadline: 3 ms left gives 3,000,000 ns.
      timespec step{0, std::min(ms, 5) * 1'000'000L};
      ::nanosleep(&step, nullptr);
    }
  }
  auto s = reap();
  if (!s.ok()) return s.error();
  return std::optional<ExitState>(*s);
}

Error ChildProcess::Kill(bool withChildren) {
  // Held through the signalling, so reap cannot free the pid midway. A child that has ended but is
  // not yet collected still accepts the signal, and Kill then reports success.
  std::lock_guard lock(mu_);
  if (state_) return Error("os: process already finished");
  if (withChildren) {
    // Returns 0, or -1 with errno set, on both paths, which the error report below relies on.
    auto signal = [this](int sig) {
      return native_->pidFd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, native_->pidFd,
                                                              sig, nullptr, 0))
                                 : ::kill(pid_, sig);
    };
    if (KillTree(pid_, signal, true) != 0) {
      return Error(Format("kill %d: %s", pid_, ErrnoText(errno)));
    }
    return Error();
  }
  if (::kill(pid_, SIGKILL) != 0) return Error(Format("kill %d: %s", pid_, ErrnoText(errno)));
  return Error();
}

}  // namespace tarvex::platform
