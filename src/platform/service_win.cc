#include <windows.h>
// <windows.h> renames StartService to its wide form, which would rename ours too.
#undef StartService

#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

namespace {

constexpr std::chrono::milliseconds kDefaultStopTimeout{20000};

struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

struct RegistryKeyCloser {
  void operator()(HKEY h) const { ::RegCloseKey(h); }
};
using RegistryKey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegistryKeyCloser>;

Error serviceError(DWORD code) {
  // The system's own sentence for it, held once for every platform.
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) return Error(std::string(kServiceNotInstalled));
  if (code == ERROR_SERVICE_NOT_ACTIVE) return Error(std::string(kServiceNotActive));
  return Error(WindowsErrorText(code));
}

// The service opened with `access` through a fresh connection to the local manager; both
// handles go when the result does.
struct OpenedService {
  ServiceHandle manager;
  ServiceHandle service;
};

Result<OpenedService> openService(const std::string& name, DWORD access) {
  // An empty name would be taken by the manager as no name at all.
  if (name.empty()) return serviceError(ERROR_SERVICE_DOES_NOT_EXIST);
  OpenedService out;
  out.manager.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!out.manager) return serviceError(::GetLastError());
  out.service.reset(::OpenServiceW(out.manager.get(), Widen(name).c_str(), access));
  if (!out.service) return serviceError(::GetLastError());
  return out;
}

}  // namespace

Result<ServiceState> QueryServiceState(const std::string& name) {
  auto opened = openService(name, SERVICE_QUERY_STATUS);
  if (!opened.ok()) return opened.error();
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(opened->service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
    return serviceError(::GetLastError());
  }
  // The manager's numbering is the one the enum keeps.
  if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED) {
    return Error(Format("unknown status %v", static_cast<std::uint32_t>(status.dwCurrentState)));
  }
  return static_cast<ServiceState>(status.dwCurrentState);
}

Error StartService(const std::string& name) {
  auto opened = openService(name, SERVICE_START);
  if (!opened.ok()) return opened.error();
  if (!::StartServiceW(opened->service.get(), 0, nullptr)) return serviceError(::GetLastError());
  return Error();
}

Error SendServiceStop(const std::string& name) {
  auto opened = openService(name, SERVICE_STOP);
  if (!opened.ok()) return opened.error();
  SERVICE_STATUS status{};
  // The manager itself refuses the control for a stopped service (kServiceNotActive).
  if (!::ControlService(opened->service.get(), SERVICE_CONTROL_STOP, &status)) {
    return serviceError(::GetLastError());
  }
  return Error();
}

Error StopServiceWithControlTool(const std::string& name) {
  auto pipe = MakePipe(PipeDirection::kChildWrites, "sc output");
  if (!pipe.ok()) return pipe.error();
  SpawnOptions options;
  options.program = "sc";
  options.args = {"stop", name};
  options.stdoutFd = std::move(pipe->child);
  auto child = ChildProcess::Start(std::move(options));
  if (!child.ok()) return child.error();
  std::string output;
  char buf[4096];
  for (;;) {
    auto n = pipe->parent->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    output.append(buf, *n);
  }
  auto done = (*child)->Wait();
  if (!done.ok()) return done.error();
  if ((*done)->success()) return Error();
  // The tool's first words, or how it ended when it said nothing.
  std::size_t start = output.find_first_not_of("\r\n ");
  std::string line = start == std::string::npos
                         ? ""
                         : output.substr(start, output.find_first_of("\r\n", start) - start);
  return Error(Format("sc stop %s: %s", name, line.empty() ? (*done)->String() : line));
}

std::chrono::milliseconds ServiceStopTimeout() {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", 0, KEY_READ,
                      &raw) != ERROR_SUCCESS) {
    return kDefaultStopTimeout;
  }
  RegistryKey key(raw);
  wchar_t text[64] = {};
  DWORD size = sizeof text - sizeof(wchar_t);
  DWORD type = 0;
  if (::RegQueryValueExW(key.get(), L"WaitToKillServiceTimeout", nullptr, &type,
                         reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return kDefaultStopTimeout;
  }
  // A text of milliseconds; anything but digits means the system keeps its default.
  std::wstring_view value(text, size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.remove_suffix(1);
  if (value.empty() || value.size() > 9) return kDefaultStopTimeout;
  long long ms = 0;
  for (wchar_t c : value) {
    if (c < L'0' || c > L'9') return kDefaultStopTimeout;
    ms = ms * 10 + (c - L'0');
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace tarvex::platform
