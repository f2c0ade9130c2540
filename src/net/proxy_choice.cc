/*
 * Picks the proxy for one URL by trying the sources in order and turning the first hit into a
 * ProxyChoice. The system setting, when switched on, is final: if it names no proxy the result is
 * a direct connection, and neither the explicit setting nor the environment is looked at. An
 * explicit setting that fails ValidProxyURL is passed over without an error, so the environment
 * decides.
 */
#include "net/proxy_choice.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/http_text.h"
#include "platform/system_proxy.h"

namespace tarvex::net {

namespace {

bool validHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // The size test turns away "[]", which has nothing between its brackets.
    if (host.back() != ']' || host.size() < 3) return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](unsigned char c) {
      return std::isxdigit(c) || c == ':' || c == '.' || c == '%';
    });
  }
  // The colon is refused because the port is appended after one: a bare "::1" fails here, while
  // "[::1]" takes the branch above.
  return std::none_of(host.begin(), host.end(), [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' ||
           c == ']' || c == ':' || c == '\\';
  });
}

}  // namespace

bool ValidProxyURL(std::string_view protocol, std::string_view host, int port) {
  return ValidURLScheme(protocol) && validHost(host) && port >= 0 && port <= 65535;
}

Result<std::optional<ProxyChoice>> ChooseProxy(const config::ClientConfig& config,
                                               std::string_view url) {
  if (config.UseIEProxy) {
    auto system = platform::SystemProxyFor(url);
    if (!system.ok()) return system.error();
    if (!*system) return std::optional<ProxyChoice>();
    return std::optional<ProxyChoice>(ProxyChoice{ProxyChoice::Source::kSystem, **system, ""});
  }
  const config::ProxySetting& p = config.ProxySetting;
  if (!p.IP.empty() && ValidProxyURL(p.Protocol, p.IP, p.Port)) {
    return std::optional<ProxyChoice>(ProxyChoice{ProxyChoice::Source::kExplicit,
                                                  Format("%s://%s:%d", p.Protocol, p.IP, p.Port),
                                                  BasicAuthorization(p.UserName, p.Password)});
  }
  auto env = platform::ProxyFromEnvironment(url);
  if (!env.ok()) return env.error();
  if (!*env) return std::optional<ProxyChoice>();
  return std::optional<ProxyChoice>(ProxyChoice{ProxyChoice::Source::kEnvironment, **env, ""});
}

}  // namespace tarvex::net
