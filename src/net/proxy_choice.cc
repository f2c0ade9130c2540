#include "net/proxy_choice.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/format.h"
#include "platform/system_proxy.h"

namespace tarvex::net {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool validHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](unsigned char c) {
      return std::isxdigit(c) || c == ':' || c == '.' || c == '%';
    });
  }
  return std::none_of(host.begin(), host.end(), [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' ||
           c == ']' || c == ':' || c == '\\';
  });
}

}  // namespace

bool ValidProxyURL(std::string_view protocol, std::string_view host, int port) {
  if (protocol.empty() || !std::isalpha(static_cast<unsigned char>(protocol.front()))) {
    return false;
  }
  if (!std::all_of(protocol.begin(), protocol.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return false;
  }
  return validHost(host) && port >= 0 && port <= 65535;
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
    return std::optional<ProxyChoice>(
        ProxyChoice{ProxyChoice::Source::kExplicit, Format("%s://%s:%d", p.Protocol, p.IP, p.Port),
                    "Basic " + Base64Encode(p.UserName + ":" + p.Password)});
  }
  auto env = platform::ProxyFromEnvironment(url);
  if (!env.ok()) return env.error();
  if (!*env) return std::optional<ProxyChoice>();
  return std::optional<ProxyChoice>(ProxyChoice{ProxyChoice::Source::kEnvironment, **env, ""});
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  static const std::array<int, 256> kValue = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
    return v;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int have = 0;     // sextets in the current quantum
  int padding = 0;  // '=' seen in the current quantum
  size_t quantumStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (have == 0 && padding == 0) quantumStart = i;
    if (c == '=') {
      // Padding may only complete a quantum holding two or three sextets.
      if (have < 2) return Error(Format("illegal base64 data at input byte %d", i));
      ++padding;
      if (have + padding == 4) {
        if (have == 2) {
          out += static_cast<char>((acc >> 4) & 0xff);
        } else {
          out += static_cast<char>((acc >> 10) & 0xff);
          out += static_cast<char>((acc >> 2) & 0xff);
        }
        // Nothing but line breaks may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') {
            return Error(Format("illegal base64 data at input byte %d", j));
          }
        }
        return out;
      }
      continue;
    }
    if (padding > 0) return Error(Format("illegal base64 data at input byte %d", i));
    int v = kValue[static_cast<unsigned char>(c)];
    if (v < 0) return Error(Format("illegal base64 data at input byte %d", i));
    acc = (acc << 6) | static_cast<unsigned>(v);
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (have != 0 || padding != 0) {
    return Error(
        Format("illegal base64 data at input byte %d", have == 0 ? text.size() : quantumStart));
  }
  return out;
}

}  // namespace tarvex::net
