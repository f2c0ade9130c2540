#pragma once

#include <string>
#include <string_view>

namespace tarvex::platform {

// What the running system calls itself. All fields empty means "unknown".
struct OsFacts {
  std::string name;     // e.g. "Debian GNU/Linux"
  std::string type;     // "linux" here, "windows" on Windows
  std::string version;  // e.g. "12"
};

// This build's own name for its kind of operating system: "linux" here, "windows" on Windows.
std::string_view OsTypeName();

// Never fails: an unreadable source gives the empty record.
OsFacts ReadOsFacts();

// The POSIX source format (os-release: KEY=value lines, values optionally quoted); exposed so
// the parsing can be tested without touching /etc.
OsFacts ParseOsRelease(std::string_view text);

}  // namespace tarvex::platform
