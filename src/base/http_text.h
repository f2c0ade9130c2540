#pragma once

// Text rules of HTTP shared by the installer pipe's framing, the web client and the system proxy
// reader, which sit side by side and may not reach each other. ASCII only, whatever the locale.

#include <string>
#include <string_view>

namespace tarvex {

// A token character: letters, digits and !#$%&'*+-.^_`|~.
bool IsTokenChar(unsigned char c);
// A non-empty run of token characters.
bool ValidHeaderName(std::string_view name);
// The first letter and every letter after a hyphen upper case, the others lower case. A name
// that is not a valid header name comes back unchanged: it names no field, so no two spellings
// of it may be made the same.
std::string CanonicalHeaderKey(std::string_view name);
// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool ValidURLScheme(std::string_view scheme);
// The value of an Authorization or Proxy-Authorization header for Basic authentication.
std::string BasicAuthorization(std::string_view user, std::string_view password);

}  // namespace tarvex
