#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process_info.h"

namespace tarvex::platform {

const std::string& HostName() {
  static const std::string host = [] {
    // HOST_NAME_MAX excludes the terminator; gethostname may leave the buffer unterminated when
    // the name is cut short, so the last byte stays zero.
    char buf[HOST_NAME_MAX + 2] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return host;
}

const std::string& ExecutablePath() {
  static const std::string path = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
  }();
  return path;
}

const std::string& ProcessName() {
  static const std::string name = std::filesystem::path(ExecutablePath()).filename().string();
  return name;
}

const std::string& ProcessFolder() {
  static const std::string folder = std::filesystem::path(ExecutablePath()).parent_path().string();
  return folder;
}

long ProcessID() { return static_cast<long>(::getpid()); }

void KillThisProcess() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached: SIGKILL cannot be caught
}

}  // namespace tarvex::platform
