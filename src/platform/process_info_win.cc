#include <windows.h>

#include <filesystem>

#include "platform/process_info.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

const std::string& HostName() {
  static const std::string host = [] {
    // The DNS host name, as gethostname gives it on POSIX, rather than the NetBIOS name (upper
    // case, cut to 15 characters).
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return std::string();
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return std::string();
    name.resize(size);
    return Narrow(name);
  }();
  return host;
}

const std::string& ExecutablePath() {
  static const std::string path = [] {
    // The call cuts a path that does not fit short without failing: grow until it fits.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return std::string();
      if (n < buf.size()) {
        buf.resize(n);
        return Narrow(buf);
      }
      if (buf.size() >= 32768) return std::string();
      buf.resize(buf.size() * 2);
    }
  }();
  return path;
}

// Paths go through their UTF-16 form: a path built from narrow text would read it in the ANSI
// code page, not UTF-8.
const std::string& ProcessName() {
  static const std::string name =
      Narrow(std::filesystem::path(Widen(ExecutablePath())).filename().wstring());
  return name;
}

const std::string& ProcessFolder() {
  static const std::string folder =
      Narrow(std::filesystem::path(Widen(ExecutablePath())).parent_path().wstring());
  return folder;
}

long ProcessID() { return static_cast<long>(::GetCurrentProcessId()); }

void KillThisProcess() {
  // The exit code a tree kill gives its victims (process_list_win.cc).
  ::TerminateProcess(::GetCurrentProcess(), 1);
  ::ExitProcess(1);  // not reached: the call above does not return for the current process
}

}  // namespace tarvex::platform
