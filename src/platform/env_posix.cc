#include <cerrno>
#include <cstdlib>

#include "platform/env.h"
#include "platform/os_error.h"

namespace tarvex::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Error SetEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return PathError("setenv", name, errno);
  }
  return Error();
}

Error UnsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) {
    return PathError("unsetenv", name, errno);
  }
  return Error();
}

}  // namespace tarvex::platform
