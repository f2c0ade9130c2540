#include "platform/legacy_agent.h"
#include "platform/registry_win.h"

namespace tarvex::platform {

std::string LegacyAgentInstallationPath() {
  // The predecessor was a 32-bit program: its settings live in the 32-bit view only.
  RegistryReader key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KORVAD", KEY_WOW64_32KEY);
  return key.Text(L"InstallationPath").value_or("");
}

}  // namespace tarvex::platform
