#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::platform {

// Return addresses of the current call chain, innermost first. `skip` drops that many frames
// above the caller of CaptureStack (0 keeps the caller itself); at most `max` are kept. Cheap:
// nothing is symbolised here.
std::vector<std::uintptr_t> CaptureStack(int skip, int max);

// What is known about one return address, read from the program's debug information and symbol
// tables. Function is the full, demangled name (for a call inlined at that address, the inlined
// function's), or "?? (<module>+0x<offset>)" when no name is known, so that the frame can still
// be resolved offline. File and Line locate the call in the source; File is "??" and Line 0 when
// the module carries no line information. Safe to call from any thread.
struct StackFrame {
  std::string Function;
  std::string File;
  int Line = 0;
};

StackFrame SymbolizeFrame(std::uintptr_t returnAddress);

}  // namespace tarvex::platform
