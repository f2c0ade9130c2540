#pragma once

// The process environment. Values are read afresh on every call, so a variable set earlier in
// the run (by a web-function operation, for example) is seen by later readers.

#include <optional>
#include <string>

#include "base/error.h"

namespace tarvex::platform {

// The value of `name`, or nothing when it is not set.
std::optional<std::string> GetEnv(const std::string& name);

// Sets `name` for this process and the children it starts later.
Error SetEnv(const std::string& name, const std::string& value);

// Removes `name`; removing an unset variable succeeds.
Error UnsetEnv(const std::string& name);

}  // namespace tarvex::platform
