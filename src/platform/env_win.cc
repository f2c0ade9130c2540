#include <windows.h>

#include <cerrno>
#include <string_view>

#include "base/format.h"
#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

// The process's own block through the Win32 calls, never the C runtime's copy of it: that copy is
// taken at start-up and would miss what is set here, and children are started from this block.

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wideName = Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "not set" and "set to the empty text".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

Error SetEnv(const std::string& name, const std::string& value) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
    return PathError("setenv", name, EINVAL);
  }
  if (value.find('\0') != std::string::npos) {
    return Error(Format("setenv %s: the value holds a NUL character", name));
  }
  const std::wstring wideValue = Widen(value);
  if (wideValue.size() > kMaxEnvValueLength) {
    return Error(Format("setenv %s: the value is longer than %d characters", name,
                        static_cast<int>(kMaxEnvValueLength)));
  }
  if (!::SetEnvironmentVariableW(Widen(name).c_str(), wideValue.c_str())) {
    return WindowsPathError("setenv", name, ::GetLastError());
  }
  return Error();
}

Error UnsetEnv(const std::string& name) {
  if (!::SetEnvironmentVariableW(Widen(name).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ENVVAR_NOT_FOUND) return Error();
    return WindowsPathError("unsetenv", name, err);
  }
  return Error();
}

}  // namespace tarvex::platform
