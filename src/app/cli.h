#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvex::app {

// The run action receives what the parser left over; the program's run reads the process
// arguments by position instead.
using Action = std::function<tarvex::Error(const std::vector<std::string>& rest)>;

// Builds the command-line application and runs it on `args` (argument 0 included): the
// "Version" command, the parser's help and version switches and help command, and `action` for
// anything else. Returns what the run returns.
tarvex::Error Create(const Action& action, const std::vector<std::string>& args);

// The argument list as the start-up print shows it: the signing key (argument 7) and the proxy
// setting (argument 8) masked, since both carry secrets.
std::vector<std::string> MaskedArgs(const std::vector<std::string>& args);

}  // namespace tarvex::app
