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
