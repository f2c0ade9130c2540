#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "platform/os_error.h"
#include "platform/signals.h"

namespace tarvex::platform {

namespace {

// A handler (rather than a blocked set taken with sigwait) works whatever the signal masks of
// threads the process already has: a signal aimed at the process may land on any of them.
std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};
std::atomic<int> pending{0};

void onSignal(int signal) {
  int saved = errno;
  int expected = 0;
  if (pending.compare_exchange_strong(expected, signal)) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(wakeWrite, &byte, 1);
  }
  errno = saved;
}

Error install() {
  int fds[2];
  if (pipe(fds) != 0) return Error(Format("pipe: %s", ErrnoText(errno)));
  for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  wakeWrite = fds[1];
  wakeRead = fds[0];
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Other threads' system calls carry on instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    if (sigaction(s, &action, nullptr) != 0)
      return Error(Format("sigaction: %s", ErrnoText(errno)));
  }
  return Error();
}

}  // namespace

Error CatchTerminationSignals() {
  static std::mutex mu;
  static bool done = false;
  std::lock_guard lock(mu);
  if (done) return Error();
  if (Error e = install(); e) return e;
  done = true;
  return Error();
}

Result<int> NextSignal() {
  int fd = wakeRead.load();
  if (fd < 0) return Error("termination signals are not being caught");
  for (;;) {
    char byte = 0;
    ssize_t n = read(fd, &byte, 1);
    if (n == 1) {
      int signal = pending.exchange(0);
      if (signal != 0) return signal;
    } else if (n == 0 || errno != EINTR) {
      return Error(Format("read: %s", n == 0 ? std::string("end of file") : ErrnoText(errno)));
    }
  }
}

Error RaiseSignal(int signal) {
  if (kill(getpid(), signal) != 0) return Error(Format("kill: %s", ErrnoText(errno)));
  return Error();
}

}  // namespace tarvex::platform
