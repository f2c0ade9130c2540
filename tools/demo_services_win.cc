#include <fstream>

#include "demo_services.h"
#include "testing/standin_services_win.h"

namespace tarvex::demo {

namespace fs = std::filesystem;

Error InstallServices(const fs::path& base, const std::vector<std::string>& services) {
  for (const std::string& service : services) {
    // The first failure ends the staging: services already installed stay, and "staged-at" is not
    // written.
    if (Error e = testing::InstallStandinService(TARVEX_SERVICE_STANDIN, base / "services", service,
                                                 true);
        e) {
      return e;
    }
  }
  // Where the run's requests begin: the starts above are the staging's own.
  std::error_code ec;
  const auto staged = fs::file_size(base / "services" / "record.txt", ec);
  std::ofstream(base / "services" / "staged-at") << (ec ? 0 : staged);
  return Error();
}

std::vector<std::string> ServiceRequests(const fs::path& base) {
  // Stays 0 if "staged-at" cannot be opened, which asks for the record from its beginning.
  std::size_t from = 0;
  std::ifstream(base / "services" / "staged-at") >> from;
  std::vector<std::string> out;
  for (const std::string& event : testing::StandinRecord(base / "services", from)) {
    out.push_back("service manager: " + event);
  }
  return out;
}

void RemoveServices(const std::vector<std::string>& services) {
  for (const std::string& service : services) testing::RemoveStandinService(service);
}

}  // namespace tarvex::demo
