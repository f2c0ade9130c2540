#include "errors/stack_text.h"

#include "platform/stack_trace.h"

namespace tarvex::errors {

std::string StackText(const std::vector<std::uintptr_t>& callers) {
  std::string out;
  for (std::uintptr_t pc : callers) {
    platform::StackFrame f = platform::SymbolizeFrame(pc);
    out += "\t\t";
    out += f.Function;
    out += "\n\t";
    out += f.File;
    out += ':';
    out += std::to_string(f.Line);
    out += '\n';
  }
  return out;
}

// Not inlined, so that the one frame dropped is this function's own.
[[gnu::noinline]] std::string CurrentStackText() {
  return StackText(platform::CaptureStack(1, kMaxStackFrames));
}

}  // namespace tarvex::errors
