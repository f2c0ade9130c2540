/*
 * Reports success for whatever name it is given and changes nothing.
 */
#include "platform/privilege.h"

namespace tarvex::platform {

Error EnableProcessPrivilege(const std::string&) { return Error(); }

}  // namespace tarvex::platform
