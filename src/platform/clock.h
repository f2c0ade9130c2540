#pragma once

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/time.h"

namespace tarvex::platform {

// The one seam for the current time and for every mandated wait (service pauses, database
// retries, start-up waits). Production uses the system clock and really sleeps; tests install a
// fake that returns at once and records what was asked (testing/fake_clock.h).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
  // How long a mandated bound of `d` lasts in real time. Bounds that something outside the clock
  // measures (a deadline on a connection, which the kernel's waits count) take their length from
  // here, so that a clock that shortens waits shortens them too.
  virtual std::chrono::nanoseconds RealSpan(std::chrono::nanoseconds d) { return d; }
};

// The process-wide clock. Safe to call from any thread.
Clock& GetClock();

// Installs `clock` for the life of the guard (tests only; not thread-safe against callers).
class [[nodiscard]] ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* saved_;
};

// Shorthands for the process-wide clock.
inline Time Now() { return GetClock().Now(); }
inline void Sleep(std::chrono::nanoseconds d) { GetClock().Sleep(d); }
inline std::chrono::nanoseconds RealSpan(std::chrono::nanoseconds d) {
  return GetClock().RealSpan(d);
}

// The one poll loop on the clock seam: calls `attempt` until it answers (a non-empty optional)
// and returns that answer, or nothing once `timeout` has passed. Between attempts it waits `step`,
// cut to what is left, so that the last attempt falls on the deadline.
template <class Attempt>
auto PollUntil(std::chrono::nanoseconds timeout, std::chrono::nanoseconds step, Attempt&& attempt)
    -> decltype(attempt()) {
  const auto deadline = Now().point() + timeout;
  for (;;) {
    if (auto answer = attempt()) return answer;
    const auto now = Now().point();
    if (now >= deadline) return {};
    Sleep(std::min<std::chrono::nanoseconds>(step, deadline - now));
  }
}

}  // namespace tarvex::platform
