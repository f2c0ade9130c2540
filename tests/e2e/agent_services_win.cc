// The agent's services on Windows: real services under the system's service manager, each
// running the stand-in service program under the agent's program names.

#include <gtest/gtest.h>

#include "agent_services.h"
#include "platform/service.h"
#include "testing/standin_services_win.h"

namespace tarvex_e2e {

namespace fs = std::filesystem;

using tarvex::platform::ServiceState;

struct AgentServices::Impl {
  fs::path dir;
  std::vector<std::string> services;
  // Byte offset in record.txt where Requests begins to read; each Install moves it.
  std::size_t recordStart = 0;
};

AgentServices::AgentServices(const fs::path& dir) : impl_(std::make_unique<Impl>()) {
  impl_->dir = dir / "services";
  fs::create_directories(impl_->dir);
}

AgentServices::~AgentServices() {
  for (const std::string& service : impl_->services) {
    // A service installed twice is listed twice; the second removal finds nothing and does
    // nothing.
    tarvex::testing::RemoveStandinService(service);
  }
}

void AgentServices::Install(const std::string& service, const std::string& state) {
  // Listed before the attempt, so that the destructor also clears up after an installation that
  // failed halfway.
  impl_->services.push_back(service);
  // A test run against a service that is not there would fail far from the cause.
  if (tarvex::Error e = tarvex::testing::InstallStandinService(TARVEX_SERVICE_STANDIN, impl_->dir,
                                                               service, state == "active");
      e) {
    // Marks the test as failed but lets it go on, since Install returns nothing to its caller.
    ADD_FAILURE() << e.message();
  }
  std::error_code ec;
  // Measured after the service was started, so that what the record holds by now is not reported
  // as a request of the test.
  impl_->recordStart = static_cast<std::size_t>(fs::file_size(impl_->dir / "record.txt", ec));
  // A record that does not exist yet is read from its beginning once it appears.
  if (ec) impl_->recordStart = 0;
}

tarvex::testing::ScriptedSystemctl* AgentServices::Scripted() { return nullptr; }

std::string AgentServices::State(const std::string& service) const {
  auto state = tarvex::platform::QueryServiceState(service);
  // Any failed query is reported this way, whatever its cause.
  if (!state.ok()) return "not-found";
  switch (*state) {
    case ServiceState::kRunning:
      return "active";
    case ServiceState::kStopped:
      return "inactive";
    case ServiceState::kStopPending:
      return "deactivating";
    default:
      return "activating";
  }
}

std::vector<std::string> AgentServices::Requests(const std::vector<std::string>& services) const {
  std::vector<std::string> out;
  for (const std::string& request :
       tarvex::testing::StandinRecord(impl_->dir, impl_->recordStart)) {
    // The service is what follows the first space: "stop Quillstream" gives "Quillstream".
    const std::string service = request.substr(request.find(' ') + 1);
    for (const std::string& wanted : services) {
      if (service == wanted) AddRequest(out, request);
    }
  }
  return out;
}

}  // namespace tarvex_e2e
