/*
 * Turns a path named by a manifest into one under a given root, or into an error. The single-path
 * overload forwards to the list overload, which leaves the confinement verdict to
 * fsutil::ConfinedSegments and rebuilds the result from the segments that come back.
 */
#include "operators/paths.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "fsutil/confine.h"

namespace tarvex::operators {

Result<std::filesystem::path> ResolveInside(const std::filesystem::path& root,
                                            std::string_view relative, RootItself rootItself) {
  // The braces select the list overload; without them this would call itself without end.
  return ResolveInside(root, {relative}, rootItself);
}

Result<std::filesystem::path> ResolveInside(const std::filesystem::path& root,
                                            std::initializer_list<std::string_view> parts,
                                            RootItself rootItself) {
  // Used in the error texts only; the result never comes from it.
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty() && joined.back() != '/' && joined.back() != '\\') joined += '/';
    joined += part;
  }
  auto kept = fsutil::ConfinedSegments(parts, fsutil::LeadingSeparator::kRelative);
  if (!kept) {
    return Error(Format("%s : path %s resolves outside %s", "TXPathOutsideBaseError", joined,
                        root.string()));
  }
  // "x/.." cancels out to no segments, which means root itself.
  if (kept->empty() && rootItself == RootItself::kRefused) {
    return Error(Format("%s : path %q is the base folder %s itself", "TXPathIsBaseError", joined,
                        root.string()));
  }

  std::filesystem::path out = root;
  for (std::string_view segment : *kept) out /= std::filesystem::path(segment);
  return out;
}

}  // namespace tarvex::operators
