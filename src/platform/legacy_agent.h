#pragma once

#include <string>

namespace tarvex::platform {

// The installation folder the agent's predecessor recorded about itself in the system settings;
// empty when it left nothing there (never installed, or removed). Never fails. The predecessor
// only ever existed on the agent's home system, so on POSIX this is always empty.
std::string LegacyAgentInstallationPath();

}  // namespace tarvex::platform
