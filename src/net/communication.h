#pragma once

// One HTTP request for the web-function actions, tried over up to three routes in a fixed order:
// through the proxy the caller passes, directly (which still follows the proxy environment
// variables), and through the user's system proxy settings. The caller gets the first acceptable
// response. Each call builds its own clients; nothing carries over between calls. The proxy
// password never reaches a log line.

#include <memory>
#include <optional>
#include <string>

#include "config/client_config.h"
#include "log/log.h"
#include "net/http_client.h"

namespace tarvex::net {

class Communication {
 public:
  virtual ~Communication() = default;
  // Sends `method` `url` with `body` (sent again from its start on every route) and the first
  // value of each of `headers` under its canonical name (headers without values are left out),
  // plus "Ambervell-Agent-OS" with this build's name for its operating system.
  //
  // Routes: through `proxy` when it has an IP (Basic proxy authentication when it has both a user
  // name and a password), accepted unless it failed or answered 305, 401, 403, 407 or 504 (a
  // rejected response is drained and closed); then directly, accepted whatever the status; then,
  // only after a transport failure of the direct route, through the system proxy settings,
  // returned as it is. A URL that is not absolute fails before any route with
  // "CreateRequest-<n> Failed url <url> err: <why>", n counting the builds (1 before the proxy
  // route, 2 before the direct one after it, 3 before the system-proxy route). The caller owns
  // the response and closes its body.
  virtual Reply CreateAndExecuteRequest(const std::string& method, const std::string& url,
                                        const std::string& transactionID, const std::string& body,
                                        const Headers& headers,
                                        const std::optional<config::ProxySetting>& proxy) = 0;
};

class communication final : public Communication {
 public:
  communication(std::shared_ptr<const ClientFactory> factory, log::Log& logger)
      : factory_(std::move(factory)), logger_(logger) {}

  Reply CreateAndExecuteRequest(const std::string& method, const std::string& url,
                                const std::string& transactionID, const std::string& body,
                                const Headers& headers,
                                const std::optional<config::ProxySetting>& proxy) override;

 private:
  std::shared_ptr<const ClientFactory> factory_;
  log::Log& logger_;
};

// A communication over ClientFactoryImpl and the program's logger.
std::unique_ptr<Communication> GetCommunication();

// The client configuration of every route: 20 idle connections in all and per host, 3 minutes
// idle, 30 minutes per request, 100 s to connect, 30 s keep-alive, 30 s for the TLS handshake,
// 1 s for 100-continue, certificates verified, no proxy, no tracing.
config::ClientConfig CommunicationClientConfig();

}  // namespace tarvex::net
