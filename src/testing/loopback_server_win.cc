#include "testing/loopback_server.h"

// After the server's header: cpp-httplib includes winsock2.h, which must come before windows.h.
#include <windows.h>

namespace tarvex::testing {

Result<std::unique_ptr<ForwardProxy>> ForwardProxy::Start(const std::filesystem::path&,
                                                          const std::string&, const std::string&) {
  return Error(
      "no forward proxy on Windows: the tests' proxy is tinyproxy, a Linux program that cannot "
      "run under Windows or Wine");
}

}  // namespace tarvex::testing
