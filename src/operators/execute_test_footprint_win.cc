/*
 * Measures what the current process holds: its open handles, its threads and its direct child
 * processes. A count whose system query fails is 0, while a failed process listing appears as a
 * single text entry in the child list.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "operators/execute_test_footprint.h"
#include "platform/process_list.h"
#include "platform/wide_win.h"

namespace tarvex::operators::testsupport {

namespace {

std::size_t handleCount() {
  DWORD n = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &n) ? n : 0;
}

std::size_t threadCount() {
  platform::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return 0;
  const DWORD self = ::GetCurrentProcessId();
  std::size_t n = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless the structure's size has been set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
       more = ::Thread32Next(snapshot.get(), &entry)) {
    // A thread snapshot covers the whole system whatever process ID is passed, so our own threads
    // have to be picked out by their owner.
    if (entry.th32OwnerProcessID == self) ++n;
  }
  return n;
}

}  // namespace

std::vector<std::string> OurChildren() {
  std::vector<std::string> out;
  auto snapshot = platform::SnapshotProcesses();
  if (!snapshot.ok()) return {"snapshot failed: " + snapshot.error().message()};
  const int self = static_cast<int>(::GetCurrentProcessId());
  for (const platform::ProcessEntry& e : *snapshot) {
    if (e.parentPid == self) out.push_back(std::to_string(e.pid) + " " + e.imageName);
  }
  return out;
}

Footprint TakeFootprint() {
  Footprint f;
  f.handles = handleCount();
  f.threads = threadCount();
  f.children = OurChildren();
  return f;
}

}  // namespace tarvex::operators::testsupport
