/*
 * Flushes pending output under the old mode, then switches stdout to binary.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/std_streams.h"

namespace tarvex::platform {

void UseBinaryStandardOutput() {
  std::fflush(stdout);
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
}

}  // namespace tarvex::platform
