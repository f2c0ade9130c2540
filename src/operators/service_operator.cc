#include "operators/service_operator.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/format.h"
#include "config/config.h"
#include "config/run_settings.h"
#include "control/backoff.h"
#include "control/process_control.h"
#include "log/log.h"
#include "platform/clock.h"

namespace tarvex::operators {

namespace {

constexpr std::int64_t kDefaultPauseSeconds = 30;
constexpr std::chrono::seconds kStopStepWait(3);

// A configured pause too long for the clock's nanoseconds waits as long as the clock can.
std::chrono::nanoseconds pauseOf(std::int64_t seconds) {
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds);
}

// The texts and calls that make a start and a stop differ; the retry loop is the same.
struct RetryKind {
  const char* attemptText;  // "Service - %v ... attempt: after: %v"
  const char* code;
  const char* failedText;   // "Failed to ... Service %s, Error : %+v"
  const char* successText;  // "Successfully ... service - %s, after %d attempt(s)"
  const char* giveUpText;   // "%s | %s | %s : Failed to ... Service %s after %d retry"
  Error (*request)(const control::ServiceManager&);
  Seam<Result<bool>(const control::ServiceManager&)>& reached;
};

std::pair<bool, Error> retry(const RetryKind& kind, const std::string& txn, int attempts,
                             control::ServiceManager& manager) {
  control::RetryBackoff backoff = control::NewRetryBackoff();
  for (int i = 1; i <= attempts; ++i) {
    const auto delay = backoff.NextDelay();
    log::Get().Info(txn, kind.attemptText, i, control::FormatDelay(delay));
    platform::Sleep(delay);
    if (Error err = kind.request(manager)) {
      log::Get().Error(txn, kind.code, kind.failedText, manager.Name, err);
    }
    // A state that cannot be read counts as not there yet.
    if (kind.reached(manager).value_or(false)) {
      log::Get().Info(txn, kind.successText, manager.Name, i);
      return {true, Error()};
    }
  }
  return {false, Error(Format(kind.giveUpText, "Internal", "ProcessRunning", kind.code,
                              manager.Name, attempts))};
}

const RetryKind kStart{
    "Service - %v start attempt: after: %v",
    "TXServiceOperationStartError",
    "Failed to Start Service %s, Error : %+v",
    "Successfully started service - %s, after %d attempt(s)",
    "%s | %s | %s : Failed to Start Service %s after %d retry",
    [](const control::ServiceManager& manager) { return control::StartService(manager); },
    control::IsServiceRunning,
};

// The outcome of the stop request itself is not looked at: the state check after it decides.
const RetryKind kStop{
    "Service - %v stop attempt: after: %v",
    "TXServiceOperationStopError",
    "Failed to Stop Service %s, Error : %+v",
    "Successfully stopped service - %s, after %d attempt(s)",
    "%s | %s | %s : Failed to Stop Service %s after %d retry",
    [](const control::ServiceManager& manager) { return control::StopService(manager).error(); },
    control::IsServiceStopped,
};

std::pair<bool, Error> startWithRetry(const std::string& txn, int attempts,
                                      control::ServiceManager& manager) {
  return retry(kStart, txn, attempts, manager);
}

std::pair<bool, Error> stopWithRetry(const std::string& txn, int attempts,
                                     control::ServiceManager& manager) {
  if (control::IsServiceStopped(manager).value_or(false)) {
    log::Get().Info(txn, "Service - %s already stopped", manager.Name);
    return {true, Error()};
  }
  return retry(kStop, txn, attempts, manager);
}

}  // namespace

Seam<ServiceRetry> StartWithRetry(startWithRetry);
Seam<ServiceRetry> StopWithRetry(stopWithRetry);

std::int64_t ServicePauseSeconds() {
  const std::int64_t pause = config::Current().ServiceOpPauseTimeSeconds;
  return pause <= 0 ? kDefaultPauseSeconds : pause;
}

ServiceTarget TargetOf(const store::Operation& operation) {
  if (operation.BaseService) return {config::GetRunSettings().CoreServiceName, kCoreProcessName};
  return {operation.Name, kManagerProcessName};
}

std::pair<bool, Error> ServiceOperator::Process(const std::string& txn, const std::string&) {
  const std::int64_t pause = ServicePauseSeconds();
  log::Get().Info(txn, "Pause Service operation for %d seconds", pause);
  platform::Sleep(pauseOf(pause));

  const ServiceTarget target = TargetOf(operation_);
  const std::string& service = target.service;
  const std::string process = target.process;
  auto manager = control::NewServiceManager(service);
  log::Get().Info(txn, "Performing Action %s on %s service.", operation_.Action, service);
  if (!manager.ok()) {
    return {true, Error(Format("%s | %s | %s : %v", "Internal", "Operational",
                               "TXServiceManagerError", manager.error()))};
  }

  // An unconfirmed start or stop asks for the restore only when the operation says so.
  auto confirmed = [&](const std::pair<bool, Error>& retry) -> std::pair<bool, Error> {
    if (retry.first) return {false, Error()};
    return {operation_.RestoreOnFailure, retry.second};
  };
  std::pair<bool, Error> result;
  if (operation_.Action == "Stop") {
    // Each means is tried whatever the one before achieved; only the last check counts.
    control::StopServiceByCMD(service);
    platform::Sleep(kStopStepWait);
    (void)StopWithRetry(txn, kServiceAttempts, *manager);
    platform::Sleep(kStopStepWait);
    control::KillProcessByName(process);
    platform::Sleep(kStopStepWait);
    result = confirmed(StopWithRetry(txn, kServiceAttempts, *manager));
  } else if (operation_.Action == "Start") {
    result = confirmed(StartWithRetry(txn, kServiceAttempts, *manager));
  } else {
    result = {true, Error(Format("%s | %s | %s : %s for %s Service", "Internal", "Operational",
                                 "TXServiceManagerError", operation_.Action, operation_.Name))};
  }

  if (Error err = control::ReleaseService(*manager)) {
    log::Get().Info(txn, "%s : Unable to close Service manager for %s service",
                    "TXServiceManagerError", operation_.Name);
  }
  return result;
}

}  // namespace tarvex::operators
