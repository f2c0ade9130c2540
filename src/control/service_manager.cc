/*
 * Runs service operations on top of platform calls that sit in replaceable seams. No service state
 * is kept between calls: a manager supplies the name, and each question reads the state again.
 * Running and stopped are answered by one shared classification, while a stop chains the request,
 * a bounded wait and a final classification.
 */
#include "control/service_manager.h"

#include <optional>

#include "base/format.h"
#include "platform/clock.h"
#include "platform/service.h"

namespace tarvex::control {

namespace service_system {
Seam<Result<platform::ServiceState>(const std::string&)> QueryState(platform::QueryServiceState);
Seam<Error(const std::string&)> Start(platform::StartService);
Seam<Error(const std::string&)> SendStop(platform::SendServiceStop);
Seam<Error(const std::string&)> StopWithControlTool(platform::StopServiceWithControlTool);
Seam<std::chrono::milliseconds()> StopTimeout(platform::ServiceStopTimeout);
}  // namespace service_system

namespace {

using platform::ServiceState;

// The seven states split into running and stopped; nothing else is a state.
Result<bool> stateIs(const ServiceManager& manager, bool running) {
  // Both questions share this split, so for a known state exactly one answers true: kPaused gives
  // !true = false for running and !false = true for stopped. A failed read is an error for both.
  auto state = service_system::QueryState(manager.Name);
  if (!state.ok()) return state.error();
  switch (*state) {
    case ServiceState::kStartPending:
    case ServiceState::kRunning:
      return running;
    case ServiceState::kStopped:
    case ServiceState::kStopPending:
    case ServiceState::kContinuePending:
    case ServiceState::kPausePending:
    case ServiceState::kPaused:
      return !running;
  }
  return Error(Format("unknown status %v", static_cast<int>(*state)));
}

Error waitStopped(const ServiceManager& manager) {
  auto outcome = platform::PollUntil(
      service_system::StopTimeout() + std::chrono::milliseconds(100), kStopPollInterval,
      [&]() -> std::optional<Error> {
        auto state = service_system::QueryState(manager.Name);
        if (!state.ok()) return state.error();
        // An empty Error still fills the optional, so it ends the polling as a success; only
        // nullopt asks for another look, as kStopPending does.
        if (*state == ServiceState::kStopped) return Error();
        return std::nullopt;
      });
  // Still stopping at the deadline is not a failure: the caller checks the state itself.
  return outcome.value_or(Error());
}

}  // namespace

Seam<Result<ServiceManager>(const std::string&)> NewServiceManager(
    [](const std::string& name) -> Result<ServiceManager> {
      // Any readable state proves that the service exists, so a stopped one is found too.
      if (auto state = service_system::QueryState(name); !state.ok()) {
        return Error(Format("Unable to find %s Service", name), state.error());
      }
      return ServiceManager{name, true};
    });

Seam<Result<bool>(const ServiceManager&)> IsServiceRunning([](const ServiceManager& manager) {
  return stateIs(manager, true);
});

Seam<Result<bool>(const ServiceManager&)> IsServiceStopped([](const ServiceManager& manager) {
  return stateIs(manager, false);
});

Seam<Error(const ServiceManager&)> StartService([](const ServiceManager& manager) {
  return service_system::Start(manager.Name);
});

Seam<Result<bool>(const ServiceManager&)> StopService(
    [](const ServiceManager& manager) -> Result<bool> {
      if (Error err = service_system::SendStop(manager.Name)) return err;
      if (Error err = waitStopped(manager)) return err;
      // Wider than the wait's test: a service still in kStopPending when the time runs out counts
      // as stopped here and gives true.
      return IsServiceStopped(manager).value_or(false);
    });

Seam<Error(ServiceManager&)> ReleaseService([](ServiceManager& manager) {
  // The flag belongs to this object alone, and the other operations use only Name without reading
  // it.
  if (!manager.open) return Error(Format("service manager for %s is not open", manager.Name));
  manager.open = false;
  return Error();
});

}  // namespace tarvex::control
