#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "platform/os_error.h"
#include "platform/own_scope.h"

namespace tarvex::platform {

namespace {

constexpr std::string_view kServiceSuffix = ".service";

// The path of the hierarchy systemd keeps its units in: its own named hierarchy under cgroup v1
// (where the unified line, if any, may lag behind), else the unified one.
std::string_view systemdPath(std::string_view text) {
  std::string_view unified;
  bool haveUnified = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (controllers == "name=systemd") return path;
    if (id == "0" && controllers.empty()) {
      unified = path;
      haveUnified = true;
    }
  }
  return haveUnified ? unified : std::string_view();
}

}  // namespace

std::string ServiceUnitOfCgroup(std::string_view cgroupText) {
  std::string_view path = systemdPath(cgroupText);
  // Below a unit's group there may be groups the unit made for itself (a delegated service's
  // sub-groups); the innermost component with a unit's suffix is the unit the process belongs to.
  while (!path.empty()) {
    std::size_t slash = path.rfind('/');
    std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (component.ends_with(kServiceSuffix)) return std::string(component);
    if (component.ends_with(".scope") || component.ends_with(".slice")) return "";
  }
  return "";
}

OwnScopeOutcome LeaveServiceGroup(const std::vector<std::string>& args,
                                  const OwnScopeSources& sources) {
  OwnScopeOutcome out;
  std::ifstream in(sources.cgroupFile);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string unit = ServiceUnitOfCgroup(text.str());

  if (const char* left = std::getenv(kLeftServiceVariable)) {
    out.kind = OwnScopeOutcome::kAlreadyLeft;
    out.unit = left;
    if (!unit.empty()) out.error = Error(Format("still in the control group of %s", unit));
    // Programs the run starts are in the scope too; the mark is for this process only.
    ::unsetenv(kLeftServiceVariable);
    return out;
  }
  if (unit.empty() || args.empty()) return out;
  out.unit = unit;
  struct stat st {};
  const bool privileged = sources.privileged.value_or(::geteuid() == 0);
  if (!privileged || ::stat(sources.systemdRuntimeFolder.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    out.kind = OwnScopeOutcome::kNoSystemd;
    return out;
  }

  // A unit name of its own per process: a second copy started while the first still runs (it
  // waits for the single-instance lock) needs a scope of its own.
  std::vector<std::string> command = {"systemd-run",
                                      "--scope",
                                      "--collect",
                                      "--quiet",
                                      "--unit=platform-tarvex-" + std::to_string(::getpid()),
                                      "--"};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv(kLeftServiceVariable, unit.c_str(), 1);
  ::execvp(argv[0], argv.data());
  const int err = errno;
  ::unsetenv(kLeftServiceVariable);
  out.kind = OwnScopeOutcome::kFailed;
  out.error = PathError("exec", "systemd-run", err);
  return out;
}

}  // namespace tarvex::platform
