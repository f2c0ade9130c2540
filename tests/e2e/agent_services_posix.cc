// The agent's services on POSIX: the scripted systemctl first on PATH.

#include "agent_services.h"

#include "testing/fake_systemctl.h"

namespace tarvex_e2e {

namespace fs = std::filesystem;

// Holds the scripted systemctl by value, so it lives exactly as long as the AgentServices that
// owns it.
struct AgentServices::Impl {
  tarvex::testing::ScriptedSystemctl systemctl;
};

AgentServices::AgentServices(const fs::path&) : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can delete Impl only where the type is complete.
AgentServices::~AgentServices() = default;

tarvex::testing::ScriptedSystemctl* AgentServices::Scripted() { return &impl_->systemctl; }

void AgentServices::Install(const std::string& service, const std::string& state) {
  impl_->systemctl.Install(service, state);
}

std::string AgentServices::State(const std::string& service) const {
  return impl_->systemctl.State(service);
}

std::vector<std::string> AgentServices::Requests(const std::vector<std::string>& services) const {
  std::vector<std::string> out;
  for (const std::string& call : impl_->systemctl.Calls()) {
    const std::string verb = call.substr(0, call.find(' '));
    if (verb != "start" && verb != "stop") continue;
    // With no space in the call, rfind gives npos, and npos + 1 wraps to 0, so the whole call is
    // taken.
    const std::string unit = call.substr(call.rfind(' ') + 1);
    for (const std::string& wanted : services) {
      // Callers name services without the suffix: "Quillstream" matches the unit
      // "Quillstream.service" and is reported as "start Quillstream".
      if (unit == wanted + ".service") AddRequest(out, verb + " " + wanted);
    }
  }
  return out;
}

}  // namespace tarvex_e2e
