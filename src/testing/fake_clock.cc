#include "testing/fake_clock.h"

namespace tarvex::testing {

FakeClock::FakeClock(Time start) : now_(start), guard_(*this) {}

Time FakeClock::DefaultStart() {
  using namespace std::chrono;
  return Time(sys_days{year{2024} / 5 / 6} + hours{7} + minutes{8} + seconds{9});
}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Sleep(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  now_ = Time(now_.point() + d);
}

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ = Time(now_.point() + d);
}

}  // namespace tarvex::testing
