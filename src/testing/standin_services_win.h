#pragma once

// Real Windows services for the tests and the demo that run the program under the system's
// service manager: each runs the stand-in service program (tests/windows/service_standin.cc),
// copied under a program name of its own, which appends "start <service> <pid>" and
// "stop <service> <pid>" to a shared record as it starts and stops. Windows only.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/service.h"

namespace tarvex::testing {

// The program name a service runs as: the agent's own for its two services, so that the
// program's kill by name finds the stand-in, and "<service>-standin.exe" for any other.
std::string StandinProgramName(const std::string& service);

// Copies `standin` into `dir` under the service's program name and registers the service to run
// it with "--record <dir>/record.txt" and `args`, replacing a service of that name left behind.
// With `running` it is started and waited for.
Error InstallStandinService(const std::filesystem::path& standin, const std::filesystem::path& dir,
                            const std::string& service, bool running,
                            const std::vector<std::string>& args = {});

// Asks the service to stop, kills its program when it does not, deletes it, and waits until the
// manager has let go of its name. Nothing happens for a service that is not there.
void RemoveStandinService(const std::string& service);

// Looks until the service is in `wanted`, within a bound that is never reached when all is well;
// false when it never gets there or cannot be read.
bool WaitForServiceState(const std::string& service, platform::ServiceState wanted);

// The record's lines from byte `from` on, as "start <service>" and "stop <service>", in order.
std::vector<std::string> StandinRecord(const std::filesystem::path& dir, std::size_t from = 0);

}  // namespace tarvex::testing
