// The agent's services on Windows: real services under the system's service manager, each
// running the stand-in service program under the agent's program names.

#include <windows.h>
// <windows.h> renames StartService to its narrow form, which would rename ours too.
#undef StartService

#include <fstream>
#include <sstream>

#include "agent_services.h"
#include "control/process_control.h"
#include "platform/command_line.h"
#include "platform/service.h"
#include "platform/wide_win.h"

namespace tarvex_e2e {

namespace fs = std::filesystem;

namespace {

using tarvex::platform::ServiceState;

struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The program name each service of the agent runs as, so that the program's kill by name finds
// the stand-in; other services get one of their own.
std::string programOf(const std::string& service) {
  if (service == "Quillstream") return "platform-agent-core.exe";
  if (service == "QuillstreamManager") return "platform-agent-manager.exe";
  return service + "-standin.exe";
}

// The service manager moves a service on its own time: look until it is there, within a
// generous bound that a test never reaches when all is well.
void waitFor(const std::string& service, ServiceState wanted) {
  for (int i = 0; i < 400; ++i) {
    auto state = tarvex::platform::QueryServiceState(service);
    if (!state.ok() || *state == wanted) return;
    ::Sleep(25);
  }
}

struct Registered {
  std::string name;
  std::string program;
};

}  // namespace

struct AgentServices::Impl {
  fs::path dir;
  std::vector<Registered> services;
  std::size_t recordStart = 0;
};

AgentServices::AgentServices(const fs::path& dir) : impl_(std::make_unique<Impl>()) {
  impl_->dir = dir / "services";
  fs::create_directories(impl_->dir);
}

AgentServices::~AgentServices() {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  for (const Registered& s : impl_->services) {
    tarvex::control::KillProcessByName(s.program);
    ServiceHandle service(
        ::OpenServiceW(manager.get(), tarvex::platform::Widen(s.name).c_str(), DELETE));
    if (service) ::DeleteService(service.get());
  }
}

void AgentServices::Install(const std::string& service, const std::string& state) {
  const fs::path program = impl_->dir / programOf(service);
  fs::copy_file(TARVEX_SERVICE_STANDIN, program, fs::copy_options::overwrite_existing);
  const std::string command = tarvex::platform::JoinCommandLine(
      program.string(), {"--record", (impl_->dir / "record.txt").string()});
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  const std::wstring name = tarvex::platform::Widen(service);
  // A service of that name left by an earlier test is replaced.
  if (ServiceHandle old{::OpenServiceW(manager.get(), name.c_str(), DELETE)}) {
    ::DeleteService(old.get());
  }
  ServiceHandle created(::CreateServiceW(
      manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, tarvex::platform::Widen(command).c_str(),
      nullptr, nullptr, nullptr, nullptr, nullptr));
  impl_->services.push_back(Registered{service, program.filename().string()});
  if (created && state == "active") {
    (void)tarvex::platform::StartService(service);
    waitFor(service, ServiceState::kRunning);
  }
  std::error_code ec;
  impl_->recordStart = static_cast<std::size_t>(fs::file_size(impl_->dir / "record.txt", ec));
  if (ec) impl_->recordStart = 0;
}

tarvex::testing::ScriptedSystemctl* AgentServices::Scripted() { return nullptr; }

std::string AgentServices::State(const std::string& service) const {
  auto state = tarvex::platform::QueryServiceState(service);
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
  std::ifstream in(impl_->dir / "record.txt", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  std::istringstream lines(all.str().substr(std::min(impl_->recordStart, all.str().size())));
  std::vector<std::string> out;
  std::string event, service, pid;
  while (lines >> event >> service >> pid) {
    for (const std::string& wanted : services) {
      if (service == wanted) AddRequest(out, event + " " + service);
    }
  }
  return out;
}

}  // namespace tarvex_e2e
