#pragma once

// Windows only. The one tree kill of the Windows sources, shared by the kill by name and
// ChildProcess::Kill.

#include <windows.h>

namespace tarvex::platform {

// Ends the process held by `root` (its pid `rootPid`) and every process it started, children
// before their own children are looked for again, until a fresh look finds no new one. A process
// counts as a child only when it was created after its parent, so a pid reused by an unrelated
// process is never taken for one. This process and the processes it descends from are never
// ended: the program is often itself a descendant of the process it ends (the agent core started
// it). A root that is this process is refused with ERROR_ACCESS_DENIED. Returns 0 when the root
// was ended (or had ended already), otherwise the system's error code for the root.
DWORD KillProcessTree(DWORD rootPid, HANDLE root);

}  // namespace tarvex::platform
