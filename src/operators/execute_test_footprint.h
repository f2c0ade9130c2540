#pragma once

// What a run of a child program could leave behind in this test process, for the tests of the
// Execute action: open handles, helper threads and child processes. Each system counts them its
// own way (POSIX: /proc; Windows: the handle count, a thread snapshot and the process snapshot),
// and a test compares two footprints of the same process only.

#include <cstddef>
#include <string>
#include <vector>

namespace tarvex::operators::testsupport {

// Children of this process that are still there: "<pid> <state>" on POSIX, where a zombie (ended,
// not collected) shows state Z; "<pid> <image name>" on Windows, where an ended process leaves
// the snapshot and an uncollected one shows only as an open handle.
std::vector<std::string> OurChildren();

struct Footprint {
  std::size_t handles = 0;  // open descriptors (POSIX) or kernel handles (Windows)
  std::size_t threads = 0;
  std::vector<std::string> children;
  bool operator==(const Footprint&) const = default;
};

Footprint TakeFootprint();

}  // namespace tarvex::operators::testsupport
