#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace tarvex::platform {

// The one place where operating-system error numbers become text, in the system's own wording
// as the program's messages quote them: on POSIX the C library's texts in lower case ("no such
// file or directory", "permission denied"), on Windows the system's message table ("The system
// cannot find the file specified."), an errno value being read as the Win32 error of the same
// meaning where there is one. Callers looking for such words ("system cannot find", "no such
// file") keep working whatever the backend.
std::string ErrnoText(int err);
// The text of an error number of the system's sockets, as libcurl reports it for a failed
// connection: an errno value on POSIX, a Winsock error on Windows, each in the system's wording.
std::string SocketErrorText(int err);
// An error code of the standard library: on Windows its system category holds Win32 numbers.
std::string ErrorCodeText(const std::error_code& ec);

// "op path: text", e.g. "open /a/b: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int err);
Error PathError(std::string_view op, std::string_view path, const std::error_code& ec);

}  // namespace tarvex::platform
