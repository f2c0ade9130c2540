// Feeds arbitrary text to the reader of `systemctl show` output: the systemctl first on PATH
// decides what it prints, and the state read from it drives the service operators' starts, stops
// and waits. Whatever it printed:
//  - the reading is a state the agent knows, "not installed", or "unknown status <state>";
//  - only the LoadState and ActiveState lines count, so other lines before them change nothing;
//  - a unit the system does not know is never read as a state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/service.h"

namespace {

using tarvex::Result;
using tarvex::platform::ParseServiceShow;
using tarvex::platform::ServiceState;

bool same(const Result<ServiceState>& a, const Result<ServiceState>& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() ? *a == *b : a.error().message() == b.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Result<ServiceState> state = ParseServiceShow(text);
  if (state.ok()) {
    int n = static_cast<int>(*state);
    if (n < static_cast<int>(ServiceState::kStopped) ||
        n > static_cast<int>(ServiceState::kPaused)) {
      __builtin_trap();
    }
  } else if (state.error().message() != tarvex::platform::kServiceNotInstalled &&
             !state.error().message().starts_with("unknown status ")) {
    __builtin_trap();
  }
  if (!same(ParseServiceShow("Id=x.service\nnot a property\nLoadStates=not-found\n" + text),
            state)) {
    __builtin_trap();
  }
  Result<ServiceState> unknownUnit = ParseServiceShow(text + "\nLoadState=not-found\n");
  if (unknownUnit.ok() || unknownUnit.error().message() != tarvex::platform::kServiceNotInstalled) {
    __builtin_trap();
  }
  return 0;
}
