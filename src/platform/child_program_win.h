#pragma once

// Windows tests only. The test program doubles as the child programs the Windows tests start:
// run with kChildSwitch and a mode, it does that one thing and ends before any test runs (see
// child_program_win_test.cc for the modes).

#include <windows.h>

#include <string>
#include <vector>

#include "platform/wide_win.h"

namespace tarvex::platform::testing {

inline constexpr const char* kChildSwitch = "--tarvex-test-child";

// The full path of the running test program.
inline std::string ChildProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

// The arguments that make the test program act as the child of `mode`.
inline std::vector<std::string> ChildArgs(const std::string& mode,
                                          std::vector<std::string> more = {}) {
  std::vector<std::string> args{kChildSwitch, mode};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace tarvex::platform::testing
