#pragma once

// Shared by the POSIX sources that write to pipes and FIFOs: a reader that has gone would raise
// SIGPIPE and end the whole process, where the writer only wants the "broken pipe" error.

#include <signal.h>

#include <cerrno>

namespace tarvex::platform {

// Keeps SIGPIPE blocked on the calling thread for the guard's life. A write that failed with
// EPIPE passes its errno to Failed, which takes back the signal that write raised (one that was
// already pending before the guard stays pending).
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &saved_);
    sigpending(&pendingBefore_);
  }
  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void Failed(int err) {
    if (err != EPIPE || sigismember(&pendingBefore_, SIGPIPE)) return;
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipeSet_;
  sigset_t saved_;
  sigset_t pendingBefore_;
};

}  // namespace tarvex::platform
