#pragma once

#include <filesystem>
#include <string>

#include "platform/process.h"

namespace tarvex::testing {

struct ProgramOutcome {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // as the shell reports it (0 for success)
};

// Runs a built program through the shell, from `cwd`, as a user or the agent core would.
// `arguments` is shell text: callers quote what needs quoting.
ProgramOutcome RunProgram(const std::string& program, const std::string& arguments,
                          const std::filesystem::path& cwd);

// Everything a child writes to `pipe` until it closes it (or a read fails).
std::string ReadAll(platform::PipeEnd& pipe);

}  // namespace tarvex::testing
