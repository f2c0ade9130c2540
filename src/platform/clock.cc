/*
 * Hands out the process-wide clock through one atomic pointer, at first a real system clock, which
 * ScopedClock swaps out and later restores.
 */
#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace tarvex::platform {

namespace {

class SystemClock final : public Clock {
 public:
  Time Now() override {
    return Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now()));
  }
  void Sleep(std::chrono::nanoseconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

SystemClock& systemClock() {
  static SystemClock clock;
  return clock;
}

std::atomic<Clock*>& current() {
  static std::atomic<Clock*> c{&systemClock()};
  return c;
}

}  // namespace

Clock& GetClock() { return *current().load(); }

ScopedClock::ScopedClock(Clock& clock) : saved_(current().exchange(&clock)) {}

// Puts back whatever was installed before, so nested guards must end in reverse order of creation.
ScopedClock::~ScopedClock() { current().store(saved_); }

}  // namespace tarvex::platform
