#include "operators/paths.h"

#include <string>
#include <vector>

#include "base/format.h"

namespace tarvex::operators {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Absolute on either family of systems, or tied to a drive ("C:", "C:x", "C:\x"); a UNC or
// device prefix ("\\server", "\\?\") starts with a separator and is caught by the first test.
bool isRooted(std::string_view part) {
  if (!part.empty() && isSeparator(part.front())) return true;
  return part.size() >= 2 && isAsciiLetter(part[0]) && part[1] == ':';
}

}  // namespace

Result<std::filesystem::path> ResolveInside(const std::filesystem::path& root,
                                            std::string_view relative, RootItself rootItself) {
  return ResolveInside(root, {relative}, rootItself);
}

Result<std::filesystem::path> ResolveInside(const std::filesystem::path& root,
                                            std::initializer_list<std::string_view> parts,
                                            RootItself rootItself) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty() && !isSeparator(joined.back())) joined += '/';
    joined += part;
  }
  auto refuse = [&] {
    return Error(Format("%s : path %s resolves outside %s", "TXPathOutsideBaseError", joined,
                        root.string()));
  };

  std::vector<std::string_view> kept;
  for (std::string_view part : parts) {
    // A NUL would cut the name short in the system call, after the checks below had passed.
    if (isRooted(part) || part.find('\0') != std::string_view::npos) return refuse();
    std::size_t start = 0;
    while (start <= part.size()) {
      std::size_t end = start;
      while (end < part.size() && !isSeparator(part[end])) ++end;
      std::string_view segment = part.substr(start, end - start);
      if (segment == "..") {
        if (kept.empty()) return refuse();
        kept.pop_back();
      } else if (!segment.empty() && segment != ".") {
        kept.push_back(segment);
      }
      start = end + 1;
    }
  }

  // Cleaning may bring a drive prefix to the front ("./C:x", "a/../C:x").
  if (!kept.empty() && isRooted(kept.front())) return refuse();
  if (kept.empty() && rootItself == RootItself::kRefused) {
    return Error(Format("%s : path %q is the base folder %s itself", "TXPathIsBaseError", joined,
                        root.string()));
  }

  std::filesystem::path out = root;
  for (std::string_view segment : kept) out /= std::filesystem::path(segment);
  return out;
}

}  // namespace tarvex::operators
