#include "manifest/fault.h"

#include <stdexcept>

#include "base/format.h"
#include "platform/stack_trace.h"

namespace tarvex::manifest {

std::string CurrentFaultValue() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

std::string StackTraceText() {
  std::string out;
  for (std::uintptr_t pc : platform::CaptureStack(1, 32)) {
    platform::StackFrame f = platform::SymbolizeFrame(pc);
    out += Format("%s\n\t%s:%d\n", f.Function, f.File, f.Line);
  }
  return out;
}

}  // namespace tarvex::manifest
