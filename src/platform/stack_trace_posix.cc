#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/stack_trace.h"

namespace tarvex::platform {

namespace {

// A module without debug information or symbols is reported through the callback; the frame
// then falls back to what the dynamic loader knows, so there is nothing to do here.
void ignoreError(void*, const char*, int) {}

// One symbolizer per process: it caches every module's tables once read and cannot be freed.
backtrace_state* symbolizer() {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
  return state;
}

std::string demangle(const char* name) {
  if (std::strncmp(name, "_Z", 2) != 0) return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : name;
}

// The line tables report an address inside inlined calls once per level, innermost first; the
// innermost is where the address really lies.
struct LineLookup {
  int levels = 0;
  std::string function;
  std::string file;
  int line = 0;
};

int onLine(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* lookup = static_cast<LineLookup*>(data);
  if (lookup->levels++ == 0) {
    if (function != nullptr) lookup->function = demangle(function);
    if (file != nullptr && line > 0) {
      lookup->file = file;
      lookup->line = line;
    }
  }
  return 0;
}

void onSymbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  if (name != nullptr) *static_cast<std::string*>(data) = demangle(name);
}

std::string moduleOffset(std::uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(pc), &info) == 0) return "??";
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%zx",
                static_cast<size_t>(pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
  return std::string("?? (") + (info.dli_fname ? info.dli_fname : "??") + offset + ")";
}

}  // namespace

[[gnu::noinline]] std::vector<std::uintptr_t> CaptureStack(int skip, int max) {
  if (skip < 0) skip = 0;
  if (max <= 0) return {};
  // Room for a few frames of our own and of any interposed backtrace (sanitizers add one).
  constexpr int kSlack = 8;
  std::vector<void*> raw(static_cast<size_t>(max + skip + kSlack));
  int n = backtrace(raw.data(), static_cast<int>(raw.size()));
  // Find our caller's frame by its return address rather than by counting, which inlining and
  // interposition would upset.
  void* callerFrame = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (raw[static_cast<size_t>(i)] == callerFrame) {
      first = i;
      break;
    }
  }
  std::vector<std::uintptr_t> out;
  for (int i = first + skip; i < n && static_cast<int>(out.size()) < max; ++i) {
    out.push_back(reinterpret_cast<std::uintptr_t>(raw[static_cast<size_t>(i)]));
  }
  return out;
}

StackFrame SymbolizeFrame(std::uintptr_t returnAddress) {
  StackFrame frame{"??", "??", 0};
  if (returnAddress == 0) return frame;
  // A return address may already lie past the end of a call that never returns; one byte back
  // stays inside the call instruction, whose line is the one wanted.
  std::uintptr_t pc = returnAddress - 1;
  backtrace_state* state = symbolizer();
  LineLookup lookup;
  std::string symbol;
  if (state != nullptr) {
    backtrace_pcinfo(state, pc, onLine, ignoreError, &lookup);
    // The symbol table's name is the qualified one (the line tables name functions of an
    // anonymous namespace without it); an inlined call is only known to the line tables, unless
    // they leave it unnamed (line tables without function names).
    if (lookup.levels <= 1 || lookup.function.empty()) {
      backtrace_syminfo(state, pc, onSymbol, ignoreError, &symbol);
    }
  }
  if (!symbol.empty()) {
    frame.Function = symbol;
  } else if (!lookup.function.empty()) {
    frame.Function = lookup.function;
  } else {
    frame.Function = moduleOffset(pc);
  }
  if (!lookup.file.empty()) {
    frame.File = lookup.file;
    frame.Line = lookup.line;
  }
  return frame;
}

}  // namespace tarvex::platform
