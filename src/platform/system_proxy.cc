#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/http_text.h"
#include "platform/env.h"
#include "platform/system_proxy.h"

namespace tarvex::platform {

namespace {

// The parts of a URL that proxy choice looks at. Port -1 means none was written.
struct HostPort {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  int port = -1;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; false when the port is not a number.
bool splitHostPort(std::string_view hp, std::string& host, int& port) {
  port = -1;
  std::string_view portText;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = AsciiLower(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
    }
  } else if (std::count(hp.begin(), hp.end(), ':') == 1) {
    size_t colon = hp.find(':');
    host = AsciiLower(hp.substr(0, colon));
    portText = hp.substr(colon + 1);
  } else {
    host = AsciiLower(hp);  // no port, or a bare IPv6 address
  }
  // An empty port, as in "host:", is accepted and leaves port at -1.
  if (!portText.empty()) {
    // At most five digits keeps std::stoi from overflowing; 99999 still converts and is turned
    // away by the range check below.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(),
                                            [](unsigned char c) { return std::isdigit(c); })) {
      return false;
    }
    port = std::stoi(std::string(portText));
    if (port > 65535) return false;
  }
  return true;
}

// Gives nothing when "://" is missing, the scheme is refused or the host is empty, so callers can
// count on a non-empty host in a result.
std::optional<HostPort> parseURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  HostPort out;
  out.scheme = AsciiLower(url.substr(0, sep));
  if (!ValidURLScheme(out.scheme)) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user information, so one inside a password does no harm:
  // "user:p@ss@proxy:8080" leaves "proxy:8080".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!splitHostPort(authority, out.host, out.port) || out.host.empty()) return std::nullopt;
  return out;
}

int defaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return -1;
}

// An address as 16 bytes (IPv4 mapped into IPv6), or nothing when `text` is not an address.
std::optional<std::array<unsigned char, 16>> parseAddress(const std::string& text) {
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

// Compares the leading bits of the address and the block's base. The cidr must contain a '/',
// which the caller checks; a malformed base or length matches nothing.
bool inBlock(const std::array<unsigned char, 16>& addr, std::string_view cidr) {
  size_t slash = cidr.find('/');
  std::string base(cidr.substr(0, slash));
  auto net = parseAddress(base);
  if (!net) return false;
  std::string_view bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(),
                   [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  int bits = std::stoi(std::string(bitsText));
  if (base.find(':') == std::string::npos) bits += 96;  // IPv4 blocks count from the mapped prefix
  if (bits > 128) return false;
  for (int i = 0; i < bits; ++i) {
    // Bits count from the top of each byte: bit 9 is mask 0x40 in byte 1.
    unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((addr[i / 8] & mask) != ((*net)[i / 8] & mask)) return false;
  }
  return true;
}

// Walks the comma-separated list until an entry matches. Host names are not resolved, so address
// and block entries apply only to a URL whose host is itself an address.
bool exempt(const HostPort& target, std::string_view noProxy) {
  auto addr = parseAddress(target.host);
  int port = target.port >= 0 ? target.port : defaultPort(target.scheme);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string_view item = TrimSpace(noProxy.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // After the last item, start moves past the size, which ends the loop.
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    if (item.empty()) continue;
    if (item == "*") return true;
    std::string entry = AsciiLower(item);
    if (entry.find('/') != std::string::npos) {
      if (addr && inBlock(*addr, entry)) return true;
      continue;
    }
    std::string host;
    int entryPort = -1;
    if (!splitHostPort(entry, host, entryPort) || host.empty()) continue;
    if (entryPort >= 0 && entryPort != port) continue;
    // Comparing bytes rather than text lets different spellings of one IPv6 address match.
    if (auto entryAddr = parseAddress(host)) {
      if (addr && *addr == *entryAddr) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which covers a.example.com but not example.com; an
    // entry of plain "example.com" covers both. The dot in the suffix keeps badexample.com out.
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    if (host.front() == '.') {
      if (target.host.size() > host.size() && target.host.ends_with(host)) return true;
    } else if (target.host == host ||
               (target.host.size() > host.size() && target.host.ends_with("." + host))) {
      return true;
    }
  }
  return false;
}

// Names are tried in the order given, and an empty variable counts as unset. `which` is written
// only when a value is found.
std::optional<std::string> firstSet(std::initializer_list<const char*> names, std::string& which) {
  for (const char* name : names) {
    auto v = GetEnv(name);
    if (v && !v->empty()) {
      which = name;
      return v;
    }
  }
  return std::nullopt;
}

// The entries of a system proxy setting: separated by semicolons or white space.
std::vector<std::string_view> splitSetting(std::string_view text) {
  // The views point into `text`, which must outlive them. Runs of separators yield no empty
  // entries.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("; \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// '*' stands for any run of characters (none included); everything else matches itself without
// regard to ASCII case.
bool globMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() &&
               AsciiLower(pattern.substr(p, 1)) == AsciiLower(text.substr(t, 1))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest '*' takes in one more character and matching restarts after it.
      // With "*ab" and "aab", the first try fails at the second 'a', and the retry from there
      // succeeds.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The system's exception list: "<local>" for every host name without a dot, otherwise host
// patterns with '*', optionally led by a scheme ("https://*.example.com") or followed by a port.
bool bypassed(const HostPort& target, std::string_view bypass) {
  const std::string port =
      std::to_string(target.port >= 0 ? target.port : defaultPort(target.scheme));
  for (std::string_view entry : splitSetting(bypass)) {
    if (AsciiLower(entry) == "<local>") {
      // An IPv6 address has no dot either; the colon test keeps ::1 from counting as a local name.
      if (target.host.find('.') == std::string::npos &&
          target.host.find(':') == std::string::npos) {
        return true;
      }
      continue;
    }
    if (std::size_t sep = entry.find("://"); sep != std::string_view::npos) {
      if (AsciiLower(entry.substr(0, sep)) != target.scheme) continue;
      entry.remove_prefix(sep + 3);
    }
    if (globMatch(entry, target.host)) return true;
    // A pattern with a port, such as "*.example.com:8443", is matched against host and port
    // joined, using the scheme's default port when the URL has none.
    if (entry.find(':') != std::string_view::npos && globMatch(entry, target.host + ":" + port)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// An empty result means a direct connection, which also covers an unparsable URL and schemes other
// than http and https.
Result<std::optional<std::string>> ProxyFromEnvironment(std::string_view url) {
  auto target = parseURL(url);
  if (!target) return std::optional<std::string>();
  std::string variable;
  std::optional<std::string> value;
  if (target->scheme == "https") {
    value = firstSet({"HTTPS_PROXY", "https_proxy"}, variable);
  } else if (target->scheme == "http") {
    value = firstSet({"HTTP_PROXY", "http_proxy"}, variable);
  }
  if (!value) return std::optional<std::string>();
  std::string ignored;
  // Exemption is settled before the proxy address is checked, so a malformed address raises no
  // error for an exempt target.
  if (auto noProxy = firstSet({"NO_PROXY", "no_proxy"}, ignored);
      noProxy && exempt(*target, *noProxy)) {
    return std::optional<std::string>();
  }
  std::string proxy(TrimSpace(*value));
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  // The message names the variable, not its value, which may carry a user name and password.
  if (!parseURL(proxy)) return Error(Format("invalid proxy address in %s", variable));
  return std::optional<std::string>(std::move(proxy));
}

// Unlike the environment lookup, a malformed proxy address here yields no proxy instead of an
// error.
std::optional<std::string> ProxyFromSystemSetting(std::string_view url, std::string_view proxy,
                                                  std::string_view bypass) {
  auto target = parseURL(url);
  if (!target) return std::nullopt;
  std::string chosen;
  std::string fallback;
  for (std::string_view entry : splitSetting(proxy)) {
    std::size_t eq = entry.find('=');
    // In "https=a:1;b:2", https URLs get a:1 and others fall back to b:2. The first usable entry
    // of each kind wins, and entries for other schemes are ignored.
    if (eq == std::string_view::npos) {
      if (fallback.empty()) fallback = std::string(entry);
    } else if (AsciiLower(entry.substr(0, eq)) == target->scheme && chosen.empty()) {
      chosen = std::string(entry.substr(eq + 1));
    }
  }
  if (chosen.empty()) chosen = fallback;
  if (chosen.empty() || bypassed(*target, bypass)) return std::nullopt;
  if (chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
  if (!parseURL(chosen)) return std::nullopt;
  return chosen;
}

}  // namespace tarvex::platform
