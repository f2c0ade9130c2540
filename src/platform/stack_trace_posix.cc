#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/stack_trace.h"

namespace tarvex::platform {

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
  // stays inside the calling function.
  const void* pc = reinterpret_cast<const void*>(returnAddress - 1);
  Dl_info info{};
  void* symEntry = nullptr;
  if (dladdr1(pc, &info, &symEntry, RTLD_DL_SYMENT) == 0) return frame;
  const auto* sym = static_cast<const ElfW(Sym)*>(symEntry);
  auto addr = reinterpret_cast<std::uintptr_t>(pc);
  auto symStart = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  // dladdr names the nearest exported symbol below the address, which belongs to another
  // function when the real one is local; only trust it when the address falls inside it.
  bool inside = info.dli_sname != nullptr && sym != nullptr && addr >= symStart &&
                (sym->st_size == 0 || addr < symStart + sym->st_size);
  if (inside) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
    frame.Function = status == 0 && demangled ? demangled.get() : info.dli_sname;
    return frame;
  }
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%zx",
                static_cast<size_t>(addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
  frame.Function = std::string("?? (") + (info.dli_fname ? info.dli_fname : "??") + offset + ")";
  return frame;
}

}  // namespace tarvex::platform
