#pragma once

namespace tarvex::platform {

// Makes the C runtime's standard output carry bytes exactly as written, for programs whose output
// is data (a file's new content) rather than lines for a reader. On Windows the runtime writes
// standard output in text mode, each "\n" as "\r\n", unless told otherwise; POSIX streams carry
// bytes already. Call before anything is written to standard output.
void UseBinaryStandardOutput();

}  // namespace tarvex::platform
