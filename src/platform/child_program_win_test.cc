// The child side of the Windows tests: when the test program is started with kChildSwitch, one
// of the modes below runs before main and the process ends with it.

#include "platform/child_program_win.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/wide_win.h"

namespace tarvex::platform::testing {
namespace {

// Long enough for any test to end it first; the tests never wait for it to pass.
constexpr DWORD kChildLifetimeMs = 120000;

void writeOut(const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

Fd ownStdout() {
  HANDLE copy = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetCurrentProcess(),
                    &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
  return Fd(copy);
}

// A service that runs until it is told to stop; the service manager starts it.
SERVICE_STATUS_HANDLE serviceStatus = nullptr;
HANDLE serviceStop = nullptr;

void reportService(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWaitHint = state == SERVICE_STOP_PENDING ? 5000 : 0;
  ::SetServiceStatus(serviceStatus, &status);
}

DWORD WINAPI serviceControl(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    reportService(SERVICE_STOP_PENDING);
    ::SetEvent(serviceStop);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  serviceStatus = ::RegisterServiceCtrlHandlerExW(L"", serviceControl, nullptr);
  if (serviceStatus == nullptr) return;
  reportService(SERVICE_RUNNING);
  ::WaitForSingleObject(serviceStop, kChildLifetimeMs);
  reportService(SERVICE_STOPPED);
}

int runChild(const std::string& mode, const std::vector<std::string>& args) {
  if (mode == "echo") {
    // Each argument as the C runtime's parsing gave it, NUL-terminated.
    for (const std::string& a : args) writeOut(a + std::string(1, '\0'));
    return 0;
  }
  if (mode == "cwd") {
    wchar_t dir[MAX_PATH];
    DWORD n = ::GetCurrentDirectoryW(MAX_PATH, dir);
    writeOut(Narrow(std::wstring_view(dir, n)));
    return 0;
  }
  if (mode == "env") {
    wchar_t value[256];
    DWORD n = ::GetEnvironmentVariableW(Widen(args.at(0)).c_str(), value, 256);
    writeOut(n == 0 || n >= 256 ? "<unset>" : Narrow(std::wstring_view(value, n)));
    return 0;
  }
  if (mode == "exit") return std::stoi(args.at(0));
  if (mode == "cat") {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      writeOut(std::string(buf, n));
    }
    return 0;
  }
  if (mode == "sleep") {
    ::Sleep(kChildLifetimeMs);
    return 0;
  }
  if (mode == "spawn-sleeper") {
    // A grandchild that outlives this child unless a tree kill reaches it; its pid goes out.
    SpawnOptions o;
    o.program = ChildProgramPath();
    o.args = ChildArgs("sleep");
    auto child = ChildProcess::Start(std::move(o));
    if (!child.ok()) return 3;
    writeOut(std::to_string((*child)->pid()) + "\n");
    ::Sleep(kChildLifetimeMs);
    return 0;
  }
  if (mode == "spawn-tree-killer") {
    // A grandchild that ends this child's whole tree, itself included, and says whether it
    // lived through it.
    SpawnOptions o;
    o.program = ChildProgramPath();
    o.args = ChildArgs("kill-parent-tree", {std::to_string(::GetCurrentProcessId())});
    o.stdoutFd = ownStdout();
    auto child = ChildProcess::Start(std::move(o));
    if (!child.ok()) return 3;
    ::Sleep(kChildLifetimeMs);
    return 0;
  }
  if (mode == "service") {
    serviceStop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wchar_t anyName[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{anyName, serviceMain}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 3;
  }
  if (mode == "kill-parent-tree") {
    int parent = std::stoi(args.at(0));
    std::string name;
    auto snapshot = SnapshotProcesses();
    if (!snapshot.ok()) return 3;
    for (const ProcessEntry& p : *snapshot) {
      if (p.pid == parent) name = p.imageName;
    }
    Error err = TerminateProcess({parent, 0, name}, true);
    writeOut(err ? err.message() : "survived");
    return 0;
  }
  return 2;
}

// Runs before main: a test program started as a child never reaches the tests.
[[maybe_unused]] const bool kChildRan = [] {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return false;
  if (argc < 3 || Narrow(argv[1]) != kChildSwitch) {
    ::LocalFree(argv);
    return false;
  }
  std::string mode = Narrow(argv[2]);
  std::vector<std::string> args;
  for (int i = 3; i < argc; ++i) args.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  ::ExitProcess(static_cast<UINT>(runChild(mode, args)));
}();

}  // namespace
}  // namespace tarvex::platform::testing
