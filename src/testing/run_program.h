#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace tarvex::testing {

struct ProgramOutcome {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // the exit code; -1 when the program did not start or did not end by itself
};

// Runs a built program directly (no shell), from `cwd`, as a user or the agent core would, each
// argument passed as it is. A `program` with a separator is taken from our own working folder.
// With `killAfter`, a program still running after that time is killed (as a power cut would end
// it) and its outcome has status -1.
ProgramOutcome RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::filesystem::path& cwd,
                          std::optional<std::chrono::milliseconds> killAfter = std::nullopt);
// The same with the arguments written as one text: words split at blanks, single quotes keeping
// blanks inside a word ("--os 'Windows 10'" is two words), as a reader of the test expects.
ProgramOutcome RunProgram(const std::string& program, std::string_view words,
                          const std::filesystem::path& cwd);
std::vector<std::string> SplitWords(std::string_view words);

// Everything a child writes to `pipe` until it closes it (or a read fails).
std::string ReadAll(platform::PipeEnd& pipe);

}  // namespace tarvex::testing
