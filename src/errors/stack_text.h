#pragma once

// The one text form of a call stack, shared by exceptions and by every recovery point that
// writes a stack into a log line or a status text.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::errors {

// The most frames a stack keeps, at exceptions and recovery points alike.
inline constexpr int kMaxStackFrames = 32;

// Each frame, innermost first, as two tabs, the full function name, a line break, a tab, the
// source file's path, a colon, the line number and a line break. Empty for an empty stack.
std::string StackText(const std::vector<std::uintptr_t>& callers);

// StackText of the current stack, beginning with the function that calls CurrentStackText.
[[gnu::noinline]] std::string CurrentStackText();

}  // namespace tarvex::errors
