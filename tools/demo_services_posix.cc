/*
 * Keeps the demo's services as files under "bin" in `base`: installing writes the scripted
 * systemctl and its services there, and the requests are read back from the "calls" file beside
 * them.
 */
#include <fstream>

#include "demo_services.h"
#include "testing/fake_systemctl.h"

namespace tarvex::demo {

namespace fs = std::filesystem;

Error InstallServices(const fs::path& base, const std::vector<std::string>& services) {
  const fs::path bin = base / "bin";
  testing::WriteScriptedSystemctl(bin);
  for (const std::string& service : services)
    testing::InstallScriptedService(bin, service, "active");
  return Error();
}

std::vector<std::string> ServiceRequests(const fs::path& base) {
  std::ifstream calls(base / "bin" / "calls");
  std::vector<std::string> out;
  for (std::string line; std::getline(calls, line);) {
    // Matches only at the start of the line: "stop X" becomes "systemctl stop X", other calls are
    // dropped.
    if (line.rfind("start ", 0) == 0 || line.rfind("stop ", 0) == 0)
      out.push_back("systemctl " + line);
  }
  return out;
}

void RemoveServices(const std::vector<std::string>&) {}

}  // namespace tarvex::demo
