/*
 * Checks and normalises small pieces of HTTP text by byte ranges, without the locale-dependent
 * <cctype> calls. Header names rest on IsTokenChar, and CanonicalHeaderKey changes only names that
 * pass ValidHeaderName.
 */
#include "base/http_text.h"

#include <algorithm>

#include "base/base64.h"

namespace tarvex {

namespace {

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsTokenChar(unsigned char c) {
  if (isAsciiLetter(c) || isAsciiDigit(c)) return true;
  // The view leaves out the literal's closing zero, so a zero byte is no token character.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!ValidHeaderName(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Any character but a hyphen ends the upper-case position, digits too: "x1-2y" becomes
    // "X1-2y".
    upper = c == '-';
  }
  return out;
}

bool ValidURLScheme(std::string_view scheme) {
  // The empty test must come first, as front() needs a character.
  if (scheme.empty() || !isAsciiLetter(static_cast<unsigned char>(scheme.front()))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  return "Basic " + Base64Encode(credentials);
}

}  // namespace tarvex
