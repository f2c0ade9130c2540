#pragma once

// Windows only. The system's own wording of a Windows error code, for the Windows sources of this
// folder that report failures the way the system words them.

#include <windows.h>

#include <string>

namespace tarvex::platform {

// FormatMessageW's text for `code`, without the trailing line break (the full stop stays: callers
// compare whole sentences such as "The specified service does not exist as an installed service.");
// "winapi error
// #<code>" when the system has no text for it.
std::string SystemErrorText(DWORD code);

}  // namespace tarvex::platform
