#pragma once

// Windows only: the texts of Win32 error numbers (GetLastError, WSAGetLastError), in the system's
// own wording ("The system cannot find the file specified."), the way the program's messages
// quote them on Windows.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvex::platform {

// The system's message for `code`, without its closing line break; "Win32 error <n>" for a
// number the system has no text for.
std::string WindowsErrorText(unsigned long code);

// "op path: text" for a Win32 error, like PathError for an errno value.
Error WindowsPathError(std::string_view op, std::string_view path, unsigned long code);

}  // namespace tarvex::platform
