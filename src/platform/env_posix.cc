/*
 * Reads, sets and removes variables of the process environment; SetEnv checks name and value
 * first, so a refused setting leaves the old value.
 */
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/format.h"
#include "platform/env.h"
#include "platform/os_error.h"

namespace tarvex::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied because a later setenv or unsetenv may invalidate the pointer.
  return std::string(v);
}

namespace {

// UTF-16 units of UTF-8 text: one per sequence, two for the four-byte ones.
std::size_t utf16Length(const std::string& text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    // Continuation bytes (10xxxxxx) add nothing: F0 9F 93 A6 counts 2, all from its lead byte.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

Error SetEnv(const std::string& name, const std::string& value) {
  // The explicit length 2 keeps the NUL in the searched set.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
    return PathError("setenv", name, EINVAL);
  }
  if (value.find('\0') != std::string::npos) {
    return Error(Format("setenv %s: the value holds a NUL character", name));
  }
  if (utf16Length(value) > kMaxEnvValueLength) {
    return Error(Format("setenv %s: the value is longer than %d characters", name,
                        static_cast<int>(kMaxEnvValueLength)));
  }
  // With 0 instead of 1 an existing value would stay, yet the call would succeed.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return PathError("setenv", name, errno);
  }
  return Error();
}

Error UnsetEnv(const std::string& name) {
  // Removing a variable that is not set succeeds.
  if (::unsetenv(name.c_str()) != 0) {
    return PathError("unsetenv", name, errno);
  }
  return Error();
}

}  // namespace tarvex::platform
