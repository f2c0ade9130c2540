#include "platform/process_list.h"

#include <map>

namespace tarvex::platform {

std::vector<int> DescendantsOf(const std::vector<ProcessEntry>& snapshot, int root) {
  std::multimap<int, int> children;  // parent -> child
  for (const ProcessEntry& p : snapshot) {
    // The idle process of some systems names itself as its own parent.
    if (p.pid != p.parentPid) children.emplace(p.parentPid, p.pid);
  }
  std::vector<int> out;
  std::vector<int> queue{root};
  std::map<int, bool> seen{{root, true}};
  while (!queue.empty()) {
    int p = queue.back();
    queue.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      // A pid reused since its parent ended can close a loop; each process is listed once.
      if (!seen.emplace(it->second, true).second) continue;
      out.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return out;
}

}  // namespace tarvex::platform
