#pragma once

#include <cstdint>
#include <optional>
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
// the parsing can be tested without touching /etc. POSIX builds only.
OsFacts ParseOsRelease(std::string_view text);

// What the Windows source finds in one registry view of the system's version key
// (HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows NT\CurrentVersion"). A value that could not be
// read (absent, of another type, or the key not opened) is left empty.
struct OsVersionKey {
  bool opened = false;
  std::optional<std::string> productName;         // "ProductName"
  std::optional<std::string> currentVersion;      // "CurrentVersion", e.g. "6.3"
  std::optional<std::string> currentBuildNumber;  // "CurrentBuildNumber", e.g. "19045"
  std::optional<std::uint32_t> majorVersion;      // "CurrentMajorVersionNumber"
  std::optional<std::uint32_t> minorVersion;      // "CurrentMinorVersionNumber"
};

// The Windows facts from the two views of that key: the 32-bit view's name and version, unless
// its name is blank, in which case both come from the 64-bit view. The version is
// "major.minor.build" where both numbers are there, else "CurrentVersion.build", else
// "CurrentVersion" alone; without "CurrentVersion" in the view that is used nothing is known and
// the empty record results, as it does when the 64-bit view is needed and cannot be opened. The
// name is kept as written (untrimmed). Pure, so the rules are tested on every platform.
OsFacts ComposeWindowsOsFacts(const OsVersionKey& view32, const OsVersionKey& view64);

}  // namespace tarvex::platform
