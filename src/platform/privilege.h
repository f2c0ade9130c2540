#pragma once

#include <string>

#include "base/error.h"

namespace tarvex::platform {

// Enables one named privilege ("SeDebugPrivilege") in the current process's token, where the
// system grants rights that way. POSIX has no per-process privileges to switch on: what the
// program may do follows from the user it runs as, so this succeeds and changes nothing.
Error EnableProcessPrivilege(const std::string& name);

}  // namespace tarvex::platform
