/*
 * Supplies the registry readings for the Windows facts: the version key is read once through each
 * view, and ComposeWindowsOsFacts chooses between the two.
 */
#include "platform/os_info.h"
#include "platform/registry_win.h"

namespace tarvex::platform {

namespace {

OsVersionKey readView(REGSAM view) {
  // The flag in `view` picks the 32-bit or 64-bit registry, whatever the bitness of this program.
  RegistryReader key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", view);
  OsVersionKey out;
  out.opened = key.opened();
  out.productName = key.Text(L"ProductName");
  out.currentVersion = key.Text(L"CurrentVersion");
  out.currentBuildNumber = key.Text(L"CurrentBuildNumber");
  out.majorVersion = key.Number(L"CurrentMajorVersionNumber");
  out.minorVersion = key.Number(L"CurrentMinorVersionNumber");
  return out;
}

}  // namespace

std::string_view OsTypeName() { return "windows"; }

OsFacts ReadOsFacts() {
  return ComposeWindowsOsFacts(readView(KEY_WOW64_32KEY), readView(KEY_WOW64_64KEY));
}

}  // namespace tarvex::platform
