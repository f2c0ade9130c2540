#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::platform {

// Return addresses of the current call chain, innermost first. `skip` drops that many frames
// above the caller of CaptureStack (0 keeps the caller itself); at most `max` are kept. Cheap:
// nothing is symbolised here.
std::vector<std::uintptr_t> CaptureStack(int skip, int max);

// What is known about one return address. Function is the demangled name when the symbol is
// visible, else "?? (<module>+0x<offset>)" so the frame can be resolved offline; File is "??" and
// Line 0 when no line information is available.
struct StackFrame {
  std::string Function;
  std::string File;
  int Line = 0;
};

StackFrame SymbolizeFrame(std::uintptr_t returnAddress);

}  // namespace tarvex::platform
