#pragma once

// The process environment. Values are read afresh on every call, so a variable set earlier in
// the run (by a web-function operation, for example) is seen by later readers.

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

namespace tarvex::platform {

// The value of `name`, or nothing when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

// The longest value a variable may hold, in UTF-16 units: the limit of the platform the agent
// runs on (32,767 units with the terminating NUL, which Windows counts), kept on every platform so
// that a run behaves the same everywhere.
inline constexpr std::size_t kMaxEnvValueLength = 32766;

// Sets `name` for this process and the children it starts later. Refused, leaving the variable as
// it was: an empty name or one holding '=' or NUL, a value holding NUL (it would be cut short
// silently) and a value longer than kMaxEnvValueLength (on POSIX one such value makes every later
// program start fail for lack of room, the service controller's included).
Error SetEnv(const std::string& name, const std::string& value);

// Removes `name`; removing an unset variable succeeds.
Error UnsetEnv(const std::string& name);

}  // namespace tarvex::platform
