#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/seam.h"

namespace tarvex::app {

// The run action: the whole life of one installation run, reading the process arguments by
// position. Holds the machine-wide single-instance mutex from the moment the log exists to the
// end, waiting up to 20 minutes for it and going on regardless. Returns the error that ended the
// run early; outcomes of packages travel through the status database only.
tarvex::Error Run(const std::vector<std::string>& args);

// Readies the process-wide key manager that signs the agent's web requests, before anything else
// of the run. Filled in by the network layer; until then there is nothing to ready.
extern Seam<void()> SetUpKeyManager;

// The process exit status: 0 for every run, failed or not; 1 only when the program folder could
// not be determined.
int ExitCode();

}  // namespace tarvex::app
