#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace tarvex::testing {

// A clock that never sleeps: each Sleep is recorded and moves the fake time forward. Installs
// itself for its lifetime.
class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(Time start = DefaultStart());
  Time Now() override;
  void Sleep(std::chrono::nanoseconds d) override;

  // Every wait asked for so far, in order.
  std::vector<std::chrono::nanoseconds> Sleeps() const;
  void Advance(std::chrono::nanoseconds d);

  static Time DefaultStart();

 private:
  mutable std::mutex mu_;
  Time now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  platform::ScopedClock guard_;
};

}  // namespace tarvex::testing
