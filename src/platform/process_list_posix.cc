#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/format.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/process_tree_posix.h"

namespace tarvex::platform {

namespace {

std::string fileName(std::string path) {
  // The kernel marks an executable replaced or removed since it was started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string imageNameOf(const std::string& procDir, const std::string& command) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(procDir + "/exe", ec);
  if (!ec) return fileName(exe.string());
  std::ifstream cmdline(procDir + "/cmdline", std::ios::binary);
  std::string first;
  if (std::getline(cmdline, first, '\0') && !first.empty()) return fileName(first);
  return command;  // kernel threads have neither
}

struct StatFields {
  int parentPid = 0;
  char state = '?';
  std::string command;
};

bool readStat(const std::string& procDir, StatFields& out) {
  std::ifstream stat(procDir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name may hold blanks and parentheses; the fields after the last ')' do not.
  std::size_t open = line.find('(');
  std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) {
    return false;
  }
  out.command = line.substr(open + 1, close - open - 1);
  out.state = line[close + 2];
  out.parentPid = static_cast<int>(std::strtol(line.c_str() + close + 4, nullptr, 10));
  return true;
}

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// This process and every process above it, as `snapshot` shows them.
std::set<int> selfAndAncestors(const std::vector<ProcessEntry>& snapshot) {
  std::map<int, int> parentOf;
  for (const ProcessEntry& p : snapshot) parentOf.emplace(p.pid, p.parentPid);
  std::set<int> out;
  for (int pid = ::getpid(); pid > 0 && out.insert(pid).second;) {
    auto it = parentOf.find(pid);
    if (it == parentOf.end()) break;
    pid = it->second;
  }
  return out;
}

// Holds every descendant of `root` still (they cannot start more while stopped), looking again
// until no new one turns up, and returns them all. The walk passes through this process and its
// ancestors without touching them.
std::set<int> stopDescendants(int root) {
  std::set<int> stopped;
  for (int round = 0; round < 64; ++round) {
    auto snapshot = SnapshotProcesses();
    if (!snapshot.ok()) break;
    const std::set<int> spared = selfAndAncestors(*snapshot);
    bool fresh = false;
    for (int pid : DescendantsOf(*snapshot, root)) {
      if (spared.contains(pid)) continue;
      if (stopped.insert(pid).second) {
        (void)::kill(pid, SIGSTOP);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  return stopped;
}

}  // namespace

Result<std::vector<ProcessEntry>> SnapshotProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return PathError("open", "/proc", errno);
  std::vector<ProcessEntry> out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::string procDir = std::string("/proc/") + e->d_name;
    StatFields stat;
    // A process that ended between the listing and the read is simply not in the snapshot.
    if (!readStat(procDir, stat) || stat.state == 'Z' || stat.state == 'X') continue;
    out.push_back({static_cast<int>(pid), stat.parentPid, imageNameOf(procDir, stat.command)});
  }
  ::closedir(dir);
  return out;
}

int KillTree(int root, const std::function<int(int)>& signalRoot, bool withGroup) {
  if (root == ::getpid()) {
    errno = EPERM;
    return -1;
  }
  // A root that has gone leaves nothing to look for.
  if (signalRoot(SIGSTOP) == 0) {
    // Our own group is never the root's: the children we start lead groups of their own.
    const bool group = withGroup && ::getpgrp() != root;
    if (group) (void)::kill(-root, SIGSTOP);
    for (int pid : stopDescendants(root)) (void)::kill(pid, SIGKILL);
    if (group) (void)::kill(-root, SIGKILL);
  }
  return signalRoot(SIGKILL);
}

Error TerminateProcess(const ProcessEntry& entry, bool withChildren) {
  // The descriptor pins the process: once it is open the pid cannot pass to another process
  // unnoticed, so the name check below holds for what the signals reach.
  Fd pidfd(pidfdOpen(entry.pid));
  if (!pidfd.valid() && errno != ENOSYS) {
    return Error(Format("open process %d: %s", entry.pid, ErrnoText(errno)));
  }
  std::string procDir = "/proc/" + std::to_string(entry.pid);
  StatFields stat;
  if (!readStat(procDir, stat) || imageNameOf(procDir, stat.command) != entry.imageName) {
    return Error(Format("open process %d: no such process", entry.pid));
  }
  auto signal = [&](int sig) {
    return pidfd.valid() ? pidfdSignal(pidfd.get(), sig) : ::kill(entry.pid, sig);
  };
  int killed = -1;
  if (withChildren) {
    killed = KillTree(entry.pid, signal, false);
  } else if (entry.pid == ::getpid()) {
    errno = EPERM;
  } else {
    killed = signal(SIGKILL);
  }
  if (killed != 0) {
    return Error(Format("terminate process %d: %s", entry.pid, ErrnoText(errno)));
  }
  return Error();
}

}  // namespace tarvex::platform
