/*
 * Derives the Windows facts purely from two already read registry views. Name and version are
 * taken from the same view, and a view whose version cannot be built yields the empty record.
 */
#include "platform/os_info.h"

namespace tarvex::platform {

namespace {

bool blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

std::optional<std::string> versionOf(const OsVersionKey& view) {
  if (!view.currentVersion) return std::nullopt;
  if (!view.currentBuildNumber) return *view.currentVersion;
  // Both numbers or neither: 10 and 0 with build 19045 give "10.0.19045" even where currentVersion
  // reads "6.3".
  if (view.majorVersion && view.minorVersion) {
    return std::to_string(*view.majorVersion) + "." + std::to_string(*view.minorVersion) + "." +
           *view.currentBuildNumber;
  }
  return *view.currentVersion + "." + *view.currentBuildNumber;
}

}  // namespace

OsFacts ComposeWindowsOsFacts(const OsVersionKey& view32, const OsVersionKey& view64) {
  // The 32-bit view's version is required even when its name then sends us to the 64-bit view.
  auto version = versionOf(view32);
  if (!version) return {};
  const OsVersionKey* used = &view32;
  if (blank(view32.productName)) {
    if (!view64.opened) return {};
    version = versionOf(view64);
    if (!version) return {};
    used = &view64;
  }
  // Only the 64-bit view can arrive here without a name; its version is then still reported.
  return OsFacts{used->productName.value_or(""), "windows", *version};
}

}  // namespace tarvex::platform
