/*
 * Answers every call with an empty path, without reading anything.
 */
#include "platform/legacy_agent.h"

namespace tarvex::platform {

std::string LegacyAgentInstallationPath() { return {}; }

}  // namespace tarvex::platform
