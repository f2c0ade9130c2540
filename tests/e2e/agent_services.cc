#include "agent_services.h"

#ifdef _WIN32
#include <windows.h>
// <windows.h> renames StartService to its narrow form, which would rename ours too.
#undef StartService

#include <fstream>
#include <sstream>

#include "control/process_control.h"
#include "platform/command_line.h"
#include "platform/service.h"
#include "platform/wide_win.h"
#endif

namespace tarvex_e2e {

namespace fs = std::filesystem;

namespace {

// Merges repeats of one request, as a service sees them.
void addRequest(std::vector<std::string>& out, const std::string& request) {
  // Only neighbours are compared: start, start, stop, start becomes start, stop, start.
  if (out.empty() || out.back() != request) out.push_back(request);
}

}  // namespace

#ifdef _WIN32

namespace {

using tarvex::platform::ServiceState;

// unique_ptr does not call this for a null handle, so a failed open needs no special case.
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
  // At most 400 sleeps of 25 ms, about 10 seconds. A failed query also ends the wait, and the
  // caller is not told which way it ended.
  for (int i = 0; i < 400; ++i) {
    auto state = tarvex::platform::QueryServiceState(service);
    if (!state.ok() || *state == wanted) return;
    ::Sleep(25);
  }
}

}  // namespace

struct AgentServices::Registered {
  std::string name;
  std::string program;
};

AgentServices::AgentServices(const fs::path& dir) : dir_(dir / "services") {
  fs::create_directories(dir_);
}

AgentServices::~AgentServices() {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  for (const auto& s : services_) {
    // The program is killed before the delete because DeleteService only marks a service: the
    // manager drops it once it has stopped and its last handle is closed.
    tarvex::control::KillProcessByName(s->program);
    ServiceHandle service(
        ::OpenServiceW(manager.get(), tarvex::platform::Widen(s->name).c_str(), DELETE));
    if (service) ::DeleteService(service.get());
  }
}

void AgentServices::Install(const std::string& service, const std::string& state) {
  const fs::path program = dir_ / programOf(service);
  fs::copy_file(TARVEX_SERVICE_STANDIN, program, fs::copy_options::overwrite_existing);
  const std::string command = tarvex::platform::JoinCommandLine(
      program.string(), {"--record", (dir_ / "record.txt").string()});
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  const std::wstring name = tarvex::platform::Widen(service);
  // A service of that name left by an earlier test is replaced.
  if (ServiceHandle old{::OpenServiceW(manager.get(), name.c_str(), DELETE)}) {
    ::DeleteService(old.get());
  }
  // The handle to the old service was closed at the end of the if above; while one is open, the
  // manager keeps the deleted name and refuses to create it again.
  ServiceHandle created(::CreateServiceW(
      manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, tarvex::platform::Widen(command).c_str(),
      nullptr, nullptr, nullptr, nullptr, nullptr));
  // Noted even when the creation failed; the destructor skips a service it cannot open.
  services_.push_back(std::make_unique<Registered>(Registered{service, program.filename().string()}));
  if (created && state == "active") {
    (void)tarvex::platform::StartService(service);
    waitFor(service, ServiceState::kRunning);
  }
  std::error_code ec;
  // Taken after the start above, so that whatever is in the record by now stays out of Requests.
  // Each Install moves this mark, also for services installed before.
  recordStart_ = static_cast<std::size_t>(fs::file_size(dir_ / "record.txt", ec));
  // On failure file_size returns the largest value, which would skip everything; with no record
  // yet, reading starts at 0.
  if (ec) recordStart_ = 0;
}

std::string AgentServices::State(const std::string& service) const {
  auto state = tarvex::platform::QueryServiceState(service);
  // Any failed query ends here, not just a missing service.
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
  // Binary mode keeps offsets equal to the byte count from file_size; text mode would fold line
  // ends.
  std::ifstream in(dir_ / "record.txt", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  // substr throws when the start lies past the end, hence the limit to the text's size.
  std::istringstream lines(all.str().substr(std::min(recordStart_, all.str().size())));
  std::vector<std::string> out;
  std::string event, service, pid;
  // Each line is three words, so "start Quillstream 412" gives "start Quillstream". A last line
  // still lacking its pid ends the loop and is not counted.
  while (lines >> event >> service >> pid) {
    for (const std::string& wanted : services) {
      if (service == wanted) addRequest(out, event + " " + service);
    }
  }
  return out;
}

#else

AgentServices::AgentServices(const fs::path&) {}
AgentServices::~AgentServices() = default;

void AgentServices::Install(const std::string& service, const std::string& state) {
  systemctl_.Install(service, state);
}

std::string AgentServices::State(const std::string& service) const {
  return systemctl_.State(service);
}

std::vector<std::string> AgentServices::Requests(const std::vector<std::string>& services) const {
  std::vector<std::string> out;
  for (const std::string& call : systemctl_.Calls()) {
    // The verb is the text before the first space and the unit the text after the last, so options
    // between them do not matter. A call without a space yields the whole text for both.
    const std::string verb = call.substr(0, call.find(' '));
    if (verb != "start" && verb != "stop") continue;
    const std::string unit = call.substr(call.rfind(' ') + 1);
    for (const std::string& wanted : services) {
      if (unit == wanted + ".service") addRequest(out, verb + " " + wanted);
    }
  }
  return out;
}

#endif

}  // namespace tarvex_e2e
