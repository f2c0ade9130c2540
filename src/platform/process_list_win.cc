#include <windows.h>
// The process snapshot; after windows.h, which it needs.
#include <tlhelp32.h>

#include <map>
#include <set>

#include "base/format.h"
#include "platform/process_list.h"
#include "platform/process_tree_win.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

namespace {

// The exit code of every process ended here, as ChildProcess::Kill gives it.
constexpr UINT kKilledExitCode = 1;
constexpr DWORD kEndAccess = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Image names are compared the way the system compares file names of its own: without regard to
// case, by ASCII rules only.
bool sameImageName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

bool ended(HANDLE process) { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

ULONGLONG createdAt(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// This process and every process above it, as `snapshot` shows them.
std::set<int> selfAndAncestors(const std::vector<ProcessEntry>& snapshot) {
  std::map<int, int> parentOf;
  for (const ProcessEntry& p : snapshot) parentOf.emplace(p.pid, p.parentPid);
  std::set<int> out;
  for (int pid = static_cast<int>(::GetCurrentProcessId()); pid > 0 && out.insert(pid).second;) {
    auto it = parentOf.find(pid);
    if (it == parentOf.end()) break;
    pid = it->second;
  }
  return out;
}

// A process of the tree: held open while the walk lasts, so that its pid cannot pass to another
// process and have that one's children taken for its own.
struct Member {
  UniqueHandle handle;
  ULONGLONG created = 0;
};

}  // namespace

Result<std::vector<ProcessEntry>> SnapshotProcesses() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    return Error(Format("snapshot processes: %s", WindowsErrorText(::GetLastError())));
  }
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    out.push_back({static_cast<int>(entry.th32ProcessID),
                   static_cast<int>(entry.th32ParentProcessID), Narrow(entry.szExeFile)});
  }
  DWORD err = ::GetLastError();
  if (err != ERROR_NO_MORE_FILES && out.empty()) {
    return Error(Format("snapshot processes: %s", WindowsErrorText(err)));
  }
  return out;
}

DWORD KillProcessTree(DWORD rootPid, HANDLE root) {
  const DWORD self = ::GetCurrentProcessId();
  if (rootPid == self) return ERROR_ACCESS_DENIED;
  // The root goes first, so it cannot start more while its children are looked for.
  DWORD result = 0;
  if (!::TerminateProcess(root, kKilledExitCode) && !ended(root)) result = ::GetLastError();

  std::map<int, Member> tree;
  tree[static_cast<int>(rootPid)].created = createdAt(root);
  for (int round = 0; round < 64; ++round) {
    auto snapshot = SnapshotProcesses();
    if (!snapshot.ok()) break;
    const std::set<int> spared = selfAndAncestors(*snapshot);
    bool fresh = false;
    for (const ProcessEntry& p : *snapshot) {
      auto parent = tree.find(p.parentPid);
      if (parent == tree.end() || p.pid == p.parentPid || tree.contains(p.pid)) continue;
      // Spared processes are walked through, not ended: their own children are still the tree's.
      const bool spare = spared.contains(p.pid);
      UniqueHandle h(::OpenProcess(spare ? PROCESS_QUERY_LIMITED_INFORMATION : kEndAccess, FALSE,
                                   static_cast<DWORD>(p.pid)));
      if (!h) continue;
      const ULONGLONG created = createdAt(h.get());
      // A process older than the one it names as parent holds a pid the parent's real child
      // left behind.
      if (created < parent->second.created) continue;
      if (!spare) ::TerminateProcess(h.get(), kKilledExitCode);
      tree[p.pid] = Member{std::move(h), created};
      fresh = true;
    }
    if (!fresh) break;
  }
  return result;
}

Error TerminateProcess(const ProcessEntry& entry, bool withChildren) {
  // The handle pins the process: once it is open the pid cannot pass to another process
  // unnoticed, so the name check below holds for what the termination reaches.
  UniqueHandle h(::OpenProcess(kEndAccess, FALSE, static_cast<DWORD>(entry.pid)));
  if (!h) {
    return Error(Format("open process %d: %s", entry.pid, WindowsErrorText(::GetLastError())));
  }
  bool same = false;
  if (!ended(h.get())) {
    auto snapshot = SnapshotProcesses();
    if (!snapshot.ok()) return snapshot.error();
    for (const ProcessEntry& p : *snapshot) {
      if (p.pid == entry.pid) same = sameImageName(p.imageName, entry.imageName);
    }
  }
  // Gone, or the pid now names another program: what the system says of a pid nobody holds.
  if (!same) {
    return Error(
        Format("open process %d: %s", entry.pid, WindowsErrorText(ERROR_INVALID_PARAMETER)));
  }
  DWORD err = 0;
  if (withChildren) {
    err = KillProcessTree(static_cast<DWORD>(entry.pid), h.get());
  } else if (static_cast<DWORD>(entry.pid) == ::GetCurrentProcessId()) {
    err = ERROR_ACCESS_DENIED;
  } else if (!::TerminateProcess(h.get(), kKilledExitCode)) {
    err = ::GetLastError();
  }
  if (err != 0) {
    return Error(Format("terminate process %d: %s", entry.pid, WindowsErrorText(err)));
  }
  return Error();
}

}  // namespace tarvex::platform
