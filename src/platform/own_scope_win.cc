#include "platform/own_scope.h"

namespace tarvex::platform {

OwnScopeOutcome LeaveServiceGroup(const std::vector<std::string>&, const OwnScopeSources&) {
  // Stopping a Windows service ends only the service's own process; the programs it started run
  // on, so there is no group to leave.
  return OwnScopeOutcome{};
}

}  // namespace tarvex::platform
