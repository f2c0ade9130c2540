/*
 * Does nothing, as POSIX has no text mode to leave.
 */
#include "platform/std_streams.h"

namespace tarvex::platform {

void UseBinaryStandardOutput() {}

}  // namespace tarvex::platform
