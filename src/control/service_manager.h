#pragma once

// A thin layer over the system's services for the service operator and the run's default
// services. Every operation asks the system afresh; a ServiceManager only names its service.
// The operations are replaceable (Seam::Override) so callers' tests can script a service.

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/seam.h"
#include "platform/service.h"

namespace tarvex::control {

struct ServiceManager {
  std::string Name;
  bool open = false;  // false once released

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Name", "Name", s.Name);
  }
};

// How often a stop looks whether the service has stopped yet.
inline constexpr std::chrono::milliseconds kStopPollInterval(500);

// A manager for the named service, after checking that the service exists: a service whose
// state cannot be read fails with "Unable to find <name> Service" (the reason kept as the cause).
extern Seam<Result<ServiceManager>(const std::string& name)> NewServiceManager;

// Whether the service runs: start pending or running. Whether it is stopped: stopped, stop
// pending, continue pending, pause pending or paused. A state outside those seven fails with
// "unknown status <state>", as does a state that cannot be read (with the system's error).
extern Seam<Result<bool>(const ServiceManager& manager)> IsServiceRunning;
extern Seam<Result<bool>(const ServiceManager& manager)> IsServiceStopped;

// Asks the service to start and returns at once.
extern Seam<Error(const ServiceManager& manager)> StartService;

// Sends the stop request, then waits until the service reports stopped, polling every
// kStopPollInterval through the clock seam for at most the system's stop time-out plus 100 ms
// (a wait that runs out counts as sent). Then returns whether the service is stopped; a state
// that cannot be read then gives false without error. Fails (false) when the request is refused
// (a stopped service refuses it) or a state read during the wait fails.
extern Seam<Result<bool>(const ServiceManager& manager)> StopService;

// Forgets the service. Releasing twice fails with "service manager for <name> is not open".
extern Seam<Error(ServiceManager& manager)> ReleaseService;

// The system's service calls (platform/service.h) that everything above and StopServiceByCMD
// stand on, one seam each with the same contract. Tests script services here where the system's
// own service manager must not be touched (the service control manager of a Windows machine);
// the logic above them (waits, retries, the order of requests) runs as it does in production.
namespace service_system {
extern Seam<Result<platform::ServiceState>(const std::string& name)> QueryState;
extern Seam<Error(const std::string& name)> Start;
extern Seam<Error(const std::string& name)> SendStop;
extern Seam<Error(const std::string& name)> StopWithControlTool;
extern Seam<std::chrono::milliseconds()> StopTimeout;
}  // namespace service_system

}  // namespace tarvex::control
