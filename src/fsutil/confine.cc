/*
 * Reduces path parts from outside to a list of plain segments, or refuses them. Segments are kept
 * on a stack that all parts share, so a ".." in one part can remove a segment of an earlier one.
 */
#include "fsutil/confine.h"

namespace tarvex::fsutil {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool hasDrivePrefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

}  // namespace

std::optional<std::vector<std::string_view>> ConfinedSegments(
    std::initializer_list<std::string_view> parts, LeadingSeparator leading) {
  std::vector<std::string_view> kept;
  for (std::string_view part : parts) {
    if (part.find('\0') != std::string_view::npos || hasDrivePrefix(part)) return std::nullopt;
    if (!part.empty() && isSeparator(part[0])) {
      if (leading == LeadingSeparator::kRefused) return std::nullopt;
      if (part.size() > 1 && isSeparator(part[1])) return std::nullopt;
    }
    std::size_t start = 0;
    // With "<=", an empty part or a trailing separator yields one last empty segment, which is
    // dropped below.
    while (start <= part.size()) {
      std::size_t end = start;
      while (end < part.size() && !isSeparator(part[end])) ++end;
      std::string_view segment = part.substr(start, end - start);
      if (segment == "..") {
        // "a/../../b" ends here: the first ".." empties the stack and the second has nothing to
        // remove.
        if (kept.empty()) return std::nullopt;
        kept.pop_back();
      } else if (!segment.empty() && segment != ".") {
        kept.push_back(segment);
      }
      start = end + 1;
    }
  }
  // "a/../C:x" passes the check on the whole part, but leaves "C:x" in front.
  if (!kept.empty() && hasDrivePrefix(kept.front())) return std::nullopt;
  return kept;
}

std::string LastPathElement(std::string_view path) {
  size_t separator = path.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

}  // namespace tarvex::fsutil
