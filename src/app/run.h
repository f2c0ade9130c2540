#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tarvex::app {

// The run action: the whole life of one installation run, reading the process arguments by
// position.
tarvex::Error Run(const std::vector<std::string>& args);

// The process exit status: 0 for every run, failed or not; 1 only when the program folder could
// not be determined.
int ExitCode();

}  // namespace tarvex::app
