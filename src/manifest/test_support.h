#pragma once

// Helpers shared by the manifest engine's tests.

#include <filesystem>
#include <string>

#include "base/seam.h"
#include "fsutil/os_info.h"
#include "store/records.h"

namespace tarvex::manifest::testsupport {

// Sends the program's log to a file of its own for the life of the object, so a test can read
// the lines its code wrote.
class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& file);
  ~LogCapture();
  std::string Text() const;

 private:
  std::filesystem::path file_;
};

// Stands the validator on a given system for the life of the object.
class ScopedRunningOS {
 public:
  explicit ScopedRunningOS(store::OS os)
      : override_(fsutil::GetOSInfo, [os] { return os; }) {}

 private:
  Seam<fsutil::OSInfo()>::Override override_;
};

}  // namespace tarvex::manifest::testsupport
