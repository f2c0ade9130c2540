/*
 * Hands out the growing waits of a retry loop and prints a wait as compact text; the only state is
 * the wait to be returned next.
 */
#include "control/backoff.h"

#include <algorithm>

#include "base/format.h"

namespace tarvex::control {

namespace {

constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::minutes(15);
constexpr int kMultiplier = 3;

}  // namespace

std::chrono::nanoseconds RetryBackoff::NextDelay() {
  std::chrono::nanoseconds delay = next_;
  // The cap is applied to the stored value, so it cannot grow towards overflow: 729 s triples to
  // 2187 s and is cut to 900 s.
  next_ = std::min(next_ * kMultiplier, kMaxDelay);
  return delay;
}

RetryBackoff NewRetryBackoff() { return RetryBackoff(); }

std::string FormatDelay(std::chrono::nanoseconds delay) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(delay).count();
  if (ms < 1000) return Format("%dms", ms);
  const long long h = ms / 3'600'000;
  const long long m = ms / 60'000 % 60;
  const long long s = ms / 1000 % 60;
  const long long frac = ms % 1000;
  std::string out;
  if (h > 0) out += Format("%dh", h);
  if (h > 0 || m > 0) out += Format("%dm", m);
  out += Format("%d", s);
  if (frac != 0) {
    // Adding 1000 keeps leading zeros: 50 becomes "1050", then "050", then ".05".
    std::string digits = Format("%d", 1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace tarvex::control
