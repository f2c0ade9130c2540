#pragma once

// The operator of "Service" operations: stops or starts one of the agent's services, by every
// means in turn for a stop (the service-control tool, the service manager, killing the service's
// process, the service manager again) and with growing delays for both. Each operation first
// pauses for the configured time. It blocks its caller for the pause and every delay (at the
// defaults a start that never succeeds takes 30 s plus 2893 s); all waits go through the clock
// seam.

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/seam.h"
#include "control/service_manager.h"
#include "operators/operator.h"
#include "store/records.h"

namespace tarvex::operators {

// Attempts at a start or a stop, each after the next delay of a fresh retry back-off.
inline constexpr int kServiceAttempts = 9;

// The process a stop kills, by whether the operation names the base (agent core) service.
inline constexpr const char* kCoreProcessName = "platform-agent-core.exe";
inline constexpr const char* kManagerProcessName = "platform-agent-manager.exe";

// Start (Stop) with retry: up to `attempts` times, wait the next delay, ask for the start (stop),
// and return (true, no error) as soon as the service runs (is stopped). A stop first looks
// whether the service is stopped already and then succeeds at once. Failed requests and state
// reads are logged and count as not there yet. After the last attempt: (false,
// "Internal | ProcessRunning | TXServiceOperationStartError : Failed to Start Service <name> after
// <attempts> retry"), or the same with "TXServiceOperationStopError" and "Stop".
using ServiceRetry = std::pair<bool, Error>(const std::string& txn, int attempts,
                                            control::ServiceManager& manager);
extern Seam<ServiceRetry> StartWithRetry;
extern Seam<ServiceRetry> StopWithRetry;

// The seconds every service operation first waits: ServiceOpPauseTimeSeconds, 30 when that is 0
// or less.
std::int64_t ServicePauseSeconds();

// What a service operation acts on: the agent core's service when BaseService is set, else the
// one the operation names; and the process a stop kills as its last resort.
struct ServiceTarget {
  std::string service;
  const char* process;
};
ServiceTarget TargetOf(const store::Operation& operation);

class ServiceOperator final : public Operator {
 public:
  explicit ServiceOperator(store::Operation operation) : operation_(std::move(operation)) {}

  // Pauses ServiceOpPauseTimeSeconds (30 when 0 or less), then acts on the service: the agent
  // core's when BaseService is set, else the one the operation names.
  //   service not found:   (true, "Internal | Operational | TXServiceManagerError : <why>")
  //   Action not exactly "Stop" or "Start": (true, "... TXServiceManagerError : <Action> for
  //                        <Name> Service")
  //   start or stop not confirmed: (RestoreOnFailure, the retry's error)
  //   success:             (false, no error)
  // `baseFolder` is not used.
  std::pair<bool, Error> Process(const std::string& txn, const std::string& baseFolder) override;

 private:
  store::Operation operation_;
};

}  // namespace tarvex::operators
