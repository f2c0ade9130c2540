#include "platform/memory.h"

namespace tarvex::platform {

void PrefaultForWriting(void*, std::size_t) {
  // Windows has no call that backs fresh private pages ahead of their first touch
  // (PrefetchVirtualMemory brings in pages that exist already); they come at first touch.
}

}  // namespace tarvex::platform
