#pragma once

// The proxy a client sends one request through. Chosen afresh for every request (redirects
// included), first match wins:
//  1. UseIEProxy: the current user's system proxy setting for the URL;
//  2. an explicit ProxySetting with an IP: "<Protocol>://<IP>:<Port>", the proxy receiving Basic
//     proxy authentication with UserName and Password (also when both are empty); when that URL
//     does not parse (an empty Protocol, for one), rule 3 applies instead;
//  3. the standard proxy environment variables (platform/system_proxy.h).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/client_config.h"

namespace tarvex::net {

struct ProxyChoice {
  enum class Source { kSystem, kExplicit, kEnvironment };
  Source From = Source::kEnvironment;
  // The proxy's URL. System and environment proxies keep any user information they were given;
  // an explicit proxy's credentials travel in Authorization instead.
  std::string URL;
  // "Basic <base64 of user:password>" for an explicit proxy; empty otherwise.
  std::string Authorization;
};

// Nothing means a direct connection. Fails only when a system or environment setting is not a
// proxy URL (the message never repeats the setting, which may carry a password).
Result<std::optional<ProxyChoice>> ChooseProxy(const config::ClientConfig& config,
                                               std::string_view url);

// Whether "<protocol>://<host>:<port>" is a proxy URL that parses: a scheme of letters, digits,
// "+", "-" and "." starting with a letter, a host without blanks, control characters or any of
// "/?#@[]" (bracketed IPv6 addresses aside), and a port from 0 to 65535.
bool ValidProxyURL(std::string_view protocol, std::string_view host, int port);

}  // namespace tarvex::net
