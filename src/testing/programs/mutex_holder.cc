// Stands for a second run of the program holding the single-instance mutex, for the tests of the
// mutex on systems without flock(1):
//
//   tarvex_mutex_holder <name>
//
// takes the named mutex (at once, or ends with 1), writes its process ID and a line break to its
// standard output, then sleeps until it is killed, which abandons the mutex.

#include <chrono>
#include <cstdio>
#include <thread>

#include "control/instance_mutex.h"
#include "platform/process_info.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto [handle, err] = tarvex::control::CreateMutex(argv[1]);
  if (tarvex::control::WaitForSingleObject(handle, std::chrono::milliseconds(0)) !=
      tarvex::platform::WaitResult::kAcquired) {
    return 1;
  }
  std::printf("%ld\n", tarvex::platform::ProcessID());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return 0;
}
