#pragma once

// The system's services, named the way the agent names them ("Quillstream", "QuillstreamManager").
// Each call asks the system afresh; nothing is kept between calls. Any thread, but calls are not
// ordered against each other: a query right after a start may still see the old state.
//
// On POSIX a service is the systemd unit "<name>.service", driven through the `systemctl` found on
// PATH. A name that cannot be a unit name (glob characters, a slash, an empty name) names no
// service at all, so outside text can never reach other units or systemctl's options.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvex::platform {

// The service states as the agent's home system numbers them.
enum class ServiceState : int {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// The error of every call on a service that does not exist.
inline constexpr std::string_view kServiceNotInstalled =
    "The specified service does not exist as an installed service.";
// SendServiceStop on a service that is not running.
inline constexpr std::string_view kServiceNotActive = "The service has not been started.";

// The current state. Fails with kServiceNotInstalled for a service the system does not know, and
// with "unknown status <state>" for a state that has no counterpart above.
Result<ServiceState> QueryServiceState(const std::string& name);

// The POSIX source of QueryServiceState: what `systemctl show --property=LoadState,ActiveState`
// printed (KEY=value lines, a later line winning), read the same way; exposed so the reading can
// be tested without systemctl. POSIX builds only.
Result<ServiceState> ParseServiceShow(std::string_view output);

// Asks the system to start the service and returns without waiting for it to run.
Error StartService(const std::string& name);

// Sends the stop request and returns without waiting for the service to stop. A service that is
// already stopped refuses it with kServiceNotActive.
Error SendServiceStop(const std::string& name);

// The system's own service-control tool asked to stop the service, as an administrator would type
// it; no wait. Unlike SendServiceStop it does not look at the state first.
Error StopServiceWithControlTool(const std::string& name);

// How long the system gives a service to stop before it is killed: on Windows the machine's
// "WaitToKillServiceTimeout" setting (a text of milliseconds), 20 s where it is missing or not a
// number and always on POSIX (the agent's home system's default).
std::chrono::milliseconds ServiceStopTimeout();

}  // namespace tarvex::platform
