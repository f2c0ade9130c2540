#pragma once

#include <string>

namespace tarvex::platform {

// Facts about the running program, each read from the system once and kept for the life of the
// process. Safe to call from any thread.

// The computer's host name; empty when it cannot be read (callers pick their own stand-in).
const std::string& HostName();

// The full path of the program's own executable; empty when it cannot be determined.
const std::string& ExecutablePath();

// The file-name part of ExecutablePath() ("platform-tarvex"), and the folder holding it; both
// empty when the executable path is unknown.
const std::string& ProcessName();
const std::string& ProcessFolder();

// The running process's own identifier.
long ProcessID();

// Ends this process at once, as a power cut or a forced kill would: no handler runs and nothing
// buffered is flushed. For crash tests, which must stop the program between two changes.
[[noreturn]] void KillThisProcess();

}  // namespace tarvex::platform
