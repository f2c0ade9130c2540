#pragma once

#include <string>
#include <tuple>

#include "base/seam.h"

namespace tarvex::fsutil {

// What the running system calls itself; all fields empty stands for "unknown".
struct OSInfo {
  std::string Name;
  std::string Type;
  std::string Version;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Name", "name", s.Name);
    v("Type", "type", s.Type);
    v("Version", "version", s.Version);
  }
};

// Never fails. Replaceable so that callers' tests can pretend to run on another system.
extern Seam<OSInfo()> GetOSInfo;

// The error code, sub error code and stack trace recorded with a package or profile status:
// the failure statuses get codes derived from `errorText`, every other status two empty codes;
// the stack trace is `errorText` itself.
extern Seam<std::tuple<std::string, std::string, std::string>(const std::string& errorText,
                                                              const std::string& status)>
    GetStatusErrorDetails;

}  // namespace tarvex::fsutil
