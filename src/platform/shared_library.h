#pragma once

// A library bound while the program runs rather than when it starts, for code that only some
// runs need: the loader's cost (mapping, relocating and initialising the library and everything
// it depends on) is then paid by the runs that use it. A bound library stays loaded until the
// process ends.

#include <string>

#include "base/error.h"

namespace tarvex::platform {

class SharedLibrary {
 public:
  // Binds the library the system's loader finds under `fileName` (searched as the loader
  // searches for the program's own libraries), with every symbol resolved now. The error names
  // the file and the loader's reason.
  static Result<SharedLibrary> Open(const std::string& fileName);

  // The address of `name` in the library or in the libraries it depends on (on Windows: among the
  // library's own exports, forwarded ones included); nullptr when none of them defines it.
  void* Symbol(const std::string& name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace tarvex::platform
