// A Windows service that stands in for the agent's services (the core, the manager, a package's
// own) in the tests and the demo that run the program under Wine: the service manager starts it
// as a real service, and the program stops, starts and kills it as it would the agent's.
//
//   service_standin.exe [--record FILE] [--stop-delay-ms N] [--ignore-stop]
//
// --record appends "start <service> <pid>" and "stop <service> <pid>" lines to FILE as they
// happen; several services may share one FILE.
// --stop-delay-ms takes N ms to stop once asked (a slow service), reporting "stop pending".
// --ignore-stop never stops once asked (a stuck service): only a kill ends it.
// Copied under the agent's program names (platform-agent-core.exe, ...) so that the program's
// kill by name finds it.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::wstring recordPath;
std::wstring serviceName;
DWORD stopDelayMs = 0;
bool ignoreStop = false;

SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopAsked = nullptr;

void record(const char* what) {
  if (recordPath.empty()) return;
  FILE* f = ::_wfopen(recordPath.c_str(), L"ab");
  if (f == nullptr) return;
  std::fprintf(f, "%s %ls %lu\n", what, serviceName.c_str(), ::GetCurrentProcessId());
  std::fclose(f);
}

void report(DWORD state, DWORD waitHintMs = 0) {
  static DWORD checkpoint = 0;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWaitHint = waitHintMs;
  status.dwCheckPoint = state == SERVICE_STOP_PENDING ? ++checkpoint : 0;
  ::SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING, ignoreStop ? 600000 : stopDelayMs + 1000);
    if (!ignoreStop) ::SetEvent(stopAsked);
    return NO_ERROR;
  }
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  if (argc > 0) serviceName = argv[0];
  statusHandle = ::RegisterServiceCtrlHandlerExW(L"", control, nullptr);
  if (statusHandle == nullptr) return;
  report(SERVICE_RUNNING);
  record("start");
  ::WaitForSingleObject(stopAsked, INFINITE);
  if (stopDelayMs > 0) ::Sleep(stopDelayMs);
  record("stop");
  report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--record" && i + 1 < argc) {
      recordPath = argv[++i];
    } else if (arg == L"--stop-delay-ms" && i + 1 < argc) {
      stopDelayMs = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
    } else if (arg == L"--ignore-stop") {
      ignoreStop = true;
    } else {
      std::fwprintf(stderr, L"unknown argument: %ls\n", arg.c_str());
      return 2;
    }
  }
  stopAsked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t anyName[] = L"";  // an own-process service is dispatched whatever its name
  SERVICE_TABLE_ENTRYW table[] = {{anyName, serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    std::fwprintf(stderr, L"not started by the service manager (error %lu)\n", ::GetLastError());
    return 3;
  }
  return 0;
}
