#include <windows.h>

#include "platform/os_error_win.h"
#include "platform/shared_library.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

Result<SharedLibrary> SharedLibrary::Open(const std::string& fileName) {
  // The program's folder and the system folders, as for the libraries it was linked with; never
  // the current folder, from which anyone could plant a library of that name. Windows resolves
  // every import when it loads the library, so a missing one shows here.
  HMODULE module =
      ::LoadLibraryExW(Widen(fileName).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) return Error(fileName + ": " + WindowsErrorText(::GetLastError()));
  // Never freed: a bound library stays loaded until the process ends.
  return SharedLibrary(reinterpret_cast<void*>(module));
}

void* SharedLibrary::Symbol(const std::string& name) const {
  // Only the library's own exports: Windows binds a name to the one library that exports it, and
  // what a library forwards to another resolves here too.
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name.c_str()));
}

}  // namespace tarvex::platform
