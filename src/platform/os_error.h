#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace tarvex::platform {

// The one place where operating-system error numbers become text. Texts are lower case, the way
// the program's messages quote them ("no such file or directory", "permission denied"), so that
// callers looking for such words keep working whatever the backend.
std::string ErrnoText(int err);
std::string ErrorCodeText(const std::error_code& ec);

// "op path: text", e.g. "open /a/b: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int err);
Error PathError(std::string_view op, std::string_view path, const std::error_code& ec);

}  // namespace tarvex::platform
