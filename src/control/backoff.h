#pragma once

#include <chrono>
#include <string>

namespace tarvex::control {

// The waits between the attempts of a service start or stop: 1 s before the first, each next three
// times the one before, none over 15 minutes, without jitter. With 9 attempts: 1 s, 3 s, 9 s,
// 27 s, 81 s, 243 s, 729 s, 900 s, 900 s. One per retry loop; not shared between threads.
class RetryBackoff {
 public:
  std::chrono::nanoseconds NextDelay();

 private:
  std::chrono::nanoseconds next_ = std::chrono::seconds(1);
};

RetryBackoff NewRetryBackoff();

// A wait as the attempt log lines print it: "1s", "4m3s", "15m0s", "1h0m0s", "250ms".
std::string FormatDelay(std::chrono::nanoseconds delay);

}  // namespace tarvex::control
