/*
 * Hands the URL on unchanged, so results and errors are those of the environment lookup.
 */
#include "platform/system_proxy.h"

namespace tarvex::platform {

Result<std::optional<std::string>> SystemProxyFor(std::string_view url) {
  return ProxyFromEnvironment(url);
}

}  // namespace tarvex::platform
