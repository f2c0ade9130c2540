/*
 * Enables one named privilege in the token of the current process: it opens the token, looks up
 * the LUID that Windows uses for the name, and adjusts the token with it. An empty Error means the
 * privilege is now enabled, and a failing step returns the system's text for its error code.
 */
#include <windows.h>

#include "platform/os_error_win.h"
#include "platform/privilege.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

Error EnableProcessPrivilege(const std::string& name) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) {
    return Error(WindowsErrorText(::GetLastError()));
  }
  // Owns the handle from here on, so the later returns close it too.
  UniqueHandle token(raw);
  TOKEN_PRIVILEGES change{};
  change.PrivilegeCount = 1;
  change.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::LookupPrivilegeValueW(nullptr, Widen(name).c_str(), &change.Privileges[0].Luid)) {
    return Error(WindowsErrorText(::GetLastError()));
  }
  if (!::AdjustTokenPrivileges(token.get(), FALSE, &change, 0, nullptr, nullptr)) {
    return Error(WindowsErrorText(::GetLastError()));
  }
  // Success with a privilege the token does not hold at all: nothing was enabled.
  if (const DWORD err = ::GetLastError(); err == ERROR_NOT_ALL_ASSIGNED) {
    return Error(WindowsErrorText(err));
  }
  return Error();
}

}  // namespace tarvex::platform
