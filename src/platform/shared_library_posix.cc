#include <dlfcn.h>

#include "platform/shared_library.h"

namespace tarvex::platform {

Result<SharedLibrary> SharedLibrary::Open(const std::string& fileName) {
  // RTLD_NOW: a missing symbol shows here, once, instead of as a crash in the middle of a
  // transfer. RTLD_LOCAL: the library's symbols never take part in resolving anyone else's.
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Error(why != nullptr ? std::string(why) : fileName + ": cannot be loaded");
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::Symbol(const std::string& name) const {
  return handle_ == nullptr ? nullptr : dlsym(handle_, name.c_str());
}

}  // namespace tarvex::platform
