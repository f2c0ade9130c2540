#pragma once

// The demo's services: the agent's two and a helper service one sample package stops, running
// from one demo step to the next (stage, run, show). On POSIX a scripted systemctl in
// "<base>/bin", which the demo puts first on PATH; on Windows real services under the system's
// service manager, running the stand-in service program, with their record in "<base>/services".

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvex::demo {

// Installs the services, each running.
Error InstallServices(const std::filesystem::path& base, const std::vector<std::string>& services);

// What the services were asked to do, one line each, in order, as the demo prints them.
std::vector<std::string> ServiceRequests(const std::filesystem::path& base);

// Takes the services away from the system again (nothing to do on POSIX, where they are files
// under `base`).
void RemoveServices(const std::vector<std::string>& services);

}  // namespace tarvex::demo
