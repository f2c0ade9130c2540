#pragma once

// The one tree kill of the POSIX sources, shared by the kill by name and ChildProcess::Kill.

#include <functional>

namespace tarvex::platform {

// Ends `root` and every process it started. The root is held still first and each descendant as
// it is found, so that none can start more while the tree is walked; then all are killed. This
// process and the processes it descends from are never held or killed: the program is often
// itself a descendant of the process it ends (the agent core started it), and a stopped caller
// would never send the kill. A root that is this process is refused with EPERM.
// `signalRoot` delivers a signal to the root (through a process descriptor where the caller has
// one) and answers like kill(2). With `withGroup` the root's process group is reached too, for
// members that left the tree but kept the group. Returns the outcome of the root's SIGKILL.
int KillTree(int root, const std::function<int(int)>& signalRoot, bool withGroup);

}  // namespace tarvex::platform
