#pragma once

// Keeping the program alive through a stop of the service that started it.
//
// The agent core, a service, starts the program and is stopped by the program's own package run.
// On the agent's home system a service's stop leaves the processes it started running, and the
// run relies on that. A service manager that stops a service by killing every process of the
// service's control group (systemd's default) would kill the program with it, mid-package. So at
// start the program, when it finds itself inside a service's control group, re-runs itself in a
// group of its own: the same process (the same id) executing the same program with the same
// arguments, moved into a transient scope unit by `systemd-run --scope`.
//
// On systems whose services do not take their children with them (the agent's home system) this
// is a no-op: LeaveServiceGroup returns kNotInService.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvex::platform {

// Set in the environment of the re-run program to the unit it left; its presence stops a second
// attempt, so a scope that does not take keeps the program from re-running itself forever.
inline constexpr char kLeftServiceVariable[] = "TARVEX_LEFT_SERVICE_UNIT";

// The service unit ("<name>.service") whose control group the process is in, from the text of
// /proc/<pid>/cgroup: the innermost unit of the systemd hierarchy's path (the "name=systemd" line
// of cgroup v1 when there is one, else the unified "0::" line), when that unit is a service.
// Empty when the innermost unit is anything else (a scope, a slice, the root).
std::string ServiceUnitOfCgroup(std::string_view cgroupText);

struct OwnScopeOutcome {
  enum Kind {
    kNotInService,  // nothing to do
    kAlreadyLeft,   // this is the re-run program; `unit` is the service left, `error` is set
                    // when the process is still in a service's group
    kNoSystemd,     // in a service's group, but systemd is not running or will not make a
                    // scope for this process (only root may): the program goes on
    kFailed,        // systemd-run could not be executed (`error`): the program goes on
  };
  Kind kind = kNotInService;
  std::string unit;
  Error error;
};

// Where the facts are read; tests point them at files of their own.
struct OwnScopeSources {
  std::string cgroupFile = "/proc/self/cgroup";
  // Exists exactly when systemd is the running service manager.
  std::string systemdRuntimeFolder = "/run/systemd/system";
  // Whether the process may ask systemd for a scope; unset: whether it runs as root. Without the
  // right, systemd-run would fail after it had replaced the program, and the run would be lost.
  std::optional<bool> privileged;
};

// Re-runs the program as `systemd-run --scope --collect --quiet --unit=platform-tarvex-<pid> --
// <args...>` (systemd-run found on PATH) when the process is in a service's control group, and
// does not return then. Returns what it found when it does not re-run; the program goes on as it
// is. The caller logs the outcome once its log exists. Call before anything holds a lock or an
// open file that the re-run program would take again. Main thread, before other threads start.
OwnScopeOutcome LeaveServiceGroup(const std::vector<std::string>& args,
                                  const OwnScopeSources& sources = {});

}  // namespace tarvex::platform
