/*
 * Replaces the process clock with one that scales waits by a factor from the environment, while
 * Now() stays that of the clock it wraps.
 */
#include "app/scaled_clock.h"

#include <cstdlib>
#include <memory>

#include "platform/clock.h"
#include "platform/env.h"

namespace tarvex::app {

namespace {

class ScaledClock final : public platform::Clock {
 public:
  ScaledClock(platform::Clock& real, double scale) : real_(real), scale_(scale) {}
  Time Now() override { return real_.Now(); }
  void Sleep(std::chrono::nanoseconds d) override { real_.Sleep(RealSpan(d)); }
  std::chrono::nanoseconds RealSpan(std::chrono::nanoseconds d) override {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(d.count() * scale_));
  }

 private:
  platform::Clock& real_;
  double scale_;
};

}  // namespace

void InstallTestTimeScale() {
  std::optional<std::string> value = platform::GetEnv("TARVEX_TEST_TIME_SCALE");
  if (!value) return;
  char* end = nullptr;
  double scale = std::strtod(value->c_str(), &end);
  // strtod leaves end at the start when it reads no number; the negated comparison turns away NaN
  // as well as zero and negatives.
  if (end == value->c_str() || !(scale > 0)) return;
  static ScaledClock clock(platform::GetClock(), scale);
  static platform::ScopedClock installed(clock);
}

}  // namespace tarvex::app
