#pragma once

namespace tarvex::app {

// Test builds of the program only, beside the time scale: fault injection for the crash tests.
//   TARVEX_TEST_WRITE_LOG=<file>    appends one line per change to the file system the run makes
//                                   through the file layer ("copy <dst>", "write <path>", ...)
//   TARVEX_TEST_KILL_AT_WRITE=<n>   the process kills itself with SIGKILL just before its n-th
//                                   such change (counted from 1), as a power cut would stop it
// The release program never contains this.
void InstallTestFaults();

}  // namespace tarvex::app
