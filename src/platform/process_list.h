#pragma once

// Every process of the machine, as a snapshot, and ending one of them by force.

#include <string>
#include <vector>

#include "base/error.h"

namespace tarvex::platform {

struct ProcessEntry {
  int pid = 0;
  int parentPid = 0;
  // The file name of the process's executable as the system spells it ("plugin.exe", "sleep").
  // On POSIX: the name of the file /proc/<pid>/exe points to; where that cannot be read (another
  // user's process without privilege), the file name of the first command-line argument. On
  // Windows: the executable's file name as the process snapshot gives it; names are compared
  // without regard to ASCII case there, as the system compares file names.
  std::string imageName;
};

// The processes running now, ended ones that nobody has collected yet left out. The list is a
// snapshot: processes may end or start while the caller walks it.
Result<std::vector<ProcessEntry>> SnapshotProcesses();

// The pids of every process whose chain of parents in `snapshot` leads to `root` (not `root`).
std::vector<int> DescendantsOf(const std::vector<ProcessEntry>& snapshot, int root);

// Ends the process of `entry` at once, and with `withChildren` every process it started. Fails
// when the process has gone, when its pid now belongs to a process with another image name (it
// ended and the pid was reused since the snapshot), or when the system refuses. Children are
// best effort: the parent is held still while they are looked up so it cannot start more.
Error TerminateProcess(const ProcessEntry& entry, bool withChildren);

}  // namespace tarvex::platform
