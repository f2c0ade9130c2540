/*
 * Learns a free port by listening on port 0 and closing that listener on return.
 */
#include "platform/socket.h"

namespace tarvex::platform {

Result<int> FreeTcpPort(const std::string& host) {
  auto listener = TcpListener::Listen(host, 0);
  if (!listener.ok()) return listener.error();
  return listener->Port();
}

}  // namespace tarvex::platform
