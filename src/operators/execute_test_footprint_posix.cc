/*
 * Counts this process's descriptors and threads and finds its children through /proc, so that
 * snapshots from before and after a run can be compared.
 */
#include <filesystem>
#include <fstream>

#include "operators/execute_test_footprint.h"

namespace tarvex::operators::testsupport {

namespace {

namespace fs = std::filesystem;

std::size_t countEntries(const fs::path& dir) {
  std::size_t n = 0;
  // For /proc/self/fd this includes the iterator's own descriptor, one extra in each footprint, so
  // comparisons still hold.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

std::vector<std::string> OurChildren() {
  const std::string self = fs::read_symlink("/proc/self").string();
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The parenthesised name may itself hold spaces or ')', so fields are taken after the last
    // one: "42 (a) b) Z 7 1" gives state Z, parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    char state = line[close + 2];
    std::string rest = line.substr(close + 4);
    if (rest.substr(0, rest.find(' ')) == self) {
      out.push_back(e.path().filename().string() + " " + state);
    }
  }
  return out;
}

Footprint TakeFootprint() {
  Footprint f;
  f.handles = countEntries("/proc/self/fd");
  f.threads = countEntries("/proc/self/task");
  f.children = OurChildren();
  return f;
}

}  // namespace tarvex::operators::testsupport
