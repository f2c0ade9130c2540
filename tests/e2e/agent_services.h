#pragma once

// The agent's services as the staged agent's tests see them, on either platform: on POSIX the
// scripted `systemctl` first on PATH; on Windows real services under the system's service
// manager, each running the stand-in service program (tests/windows/service_standin.cc) under the
// agent's program names, which record when they start and stop.

#include <filesystem>
#include <string>
#include <vector>

#include <memory>

namespace tarvex::testing {
class ScriptedSystemctl;
}

namespace tarvex_e2e {

class AgentServices {
 public:
  // `dir` holds what the services need (the Windows programs and their record).
  explicit AgentServices(const std::filesystem::path& dir);
  ~AgentServices();
  AgentServices(const AgentServices&) = delete;
  AgentServices& operator=(const AgentServices&) = delete;

  // Installs the service "active" (running) or "inactive" (stopped).
  void Install(const std::string& service, const std::string& state);
  // "active", "inactive", or what the service is between the two ("deactivating", ...).
  std::string State(const std::string& service) const;
  // The start and stop requests of the named services since the last Install, in order, as
  // "start Quillstream"; repeats of one request merged.
  std::vector<std::string> Requests(const std::vector<std::string>& services) const;

  // The scripted services themselves, for the tests that script a service's answers; null where
  // the services are real ones (Windows).
  tarvex::testing::ScriptedSystemctl* Scripted();

 private:
  struct Impl;  // each system's own (agent_services_posix.cc, agent_services_win.cc)
  std::unique_ptr<Impl> impl_;
};

// Merges repeats of one request, as a service sees them.
inline void AddRequest(std::vector<std::string>& out, const std::string& request) {
  if (out.empty() || out.back() != request) out.push_back(request);
}

}  // namespace tarvex_e2e
