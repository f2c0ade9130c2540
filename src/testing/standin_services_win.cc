#include "testing/standin_services_win.h"

#include <windows.h>
// <windows.h> renames StartService to its narrow form, which would rename ours too.
#undef StartService

#include <fstream>
#include <memory>
#include <sstream>
#include <type_traits>

#include "control/process_control.h"
#include "platform/command_line.h"
#include "platform/wide_win.h"

namespace tarvex::testing {

namespace fs = std::filesystem;

namespace {

struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

ServiceHandle openManager() {
  return ServiceHandle(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
}

}  // namespace

// Installing copies the program under this name and removal kills by it, so both must get it from
// here. A service "Demo" runs as "Demo-standin.exe".
std::string StandinProgramName(const std::string& service) {
  if (service == "Quillstream") return "platform-agent-core.exe";
  if (service == "QuillstreamManager") return "platform-agent-manager.exe";
  return service + "-standin.exe";
}

// Polls up to 400 times, 25 ms apart, so it gives up after about 10 seconds. A failed query ends
// the wait at once.
bool WaitForServiceState(const std::string& service, platform::ServiceState wanted) {
  for (int i = 0; i < 400; ++i) {
    Result<platform::ServiceState> state = platform::QueryServiceState(service);
    if (!state.ok()) return false;
    if (*state == wanted) return true;
    ::Sleep(25);
  }
  return false;
}

void RemoveStandinService(const std::string& service) {
  ServiceHandle manager = openManager();
  const std::wstring name = platform::Widen(service);
  {
    // This handle lives in its own block because a service marked for deletion goes away only when
    // its last handle is closed; held any longer, it would make the polling below wait in vain.
    ServiceHandle handle(::OpenServiceW(manager.get(), name.c_str(), DELETE));
    if (!handle) return;
    // Asked first, since Wine's manager may never learn of a service process killed while it
    // stops, and keeps such a service "stop pending" and its name taken. Refused when it is
    // stopped already.
    (void)platform::SendServiceStop(service);
    if (!WaitForServiceState(service, platform::ServiceState::kStopped)) {
      control::KillProcessByName(StandinProgramName(service));
    }
    ::DeleteService(handle.get());
  }
  // Waits for the name to be free again, as creating a service fails while the old one is still
  // marked for deletion. After about 10 seconds it returns all the same.
  for (int i = 0; i < 400; ++i) {
    ServiceHandle still(::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
    if (!still) return;
    ::Sleep(25);
  }
}

Error InstallStandinService(const fs::path& standin, const fs::path& dir,
                            const std::string& service, bool running,
                            const std::vector<std::string>& args) {
  // Besides freeing the name, this ends the old process, whose running program file Windows would
  // not let the copy below overwrite.
  RemoveStandinService(service);
  std::error_code ec;
  // The result is not checked here: without the folder the copy fails, and its error is the one
  // reported.
  fs::create_directories(dir, ec);
  const fs::path program = dir / StandinProgramName(service);
  fs::copy_file(standin, program, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error("copy the stand-in service program: " + ec.message());
  std::vector<std::string> all{"--record", (dir / "record.txt").string()};
  all.insert(all.end(), args.begin(), args.end());
  const std::wstring command = platform::Widen(platform::JoinCommandLine(program.string(), all));
  ServiceHandle manager = openManager();
  const std::wstring name = platform::Widen(service);
  ServiceHandle created(
      ::CreateServiceW(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!created) {
    return Error("create the service " + service + ": error " + std::to_string(::GetLastError()));
  }
  if (!running) return Error();
  if (Error e = platform::StartService(service); e) {
    return Error("start the service " + service + ": " + e.message());
  }
  if (!WaitForServiceState(service, platform::ServiceState::kRunning)) {
    return Error("the service " + service + " never reports running");
  }
  return Error();
}

std::vector<std::string> StandinRecord(const fs::path& dir, std::size_t from) {
  std::ifstream in(dir / "record.txt", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  // The offset counts bytes and is capped at the text's size, since substr throws beyond it: 500
  // into a record of 120 bytes gives an empty list.
  std::istringstream lines(text.substr(std::min(from, text.size())));
  std::vector<std::string> out;
  std::string event, service, pid;
  while (lines >> event >> service >> pid) out.push_back(event + " " + service);
  return out;
}

}  // namespace tarvex::testing
