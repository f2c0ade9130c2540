#pragma once

// The one lexical rule that keeps a path named by outside input (a manifest, a profile, an
// archive entry) below the folder it is meant for. Both separators count, since the packages
// are written for a system that accepts either.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::fsutil {

// How a part that starts with one separator ("/x", "\x") is read. Manifests are written with
// paths "from the top of the agent tree", so there it names the same place as "x"; an archive
// entry so named is malformed and refused.
enum class LeadingSeparator { kRefused, kRelative };

// The segments of `parts` joined in order, with "." and empty segments dropped and ".." applied,
// or nothing when the result would not stay inside: a ".." above the top at any point (even if a
// later segment comes back in), two leading separators (UNC "\\server\share", device "\\?\x"),
// a drive prefix ("C:", "C:x", also one only the cleaning brings to the front, "./C:x"), a
// leading separator under kRefused, or a NUL byte anywhere (the system call would stop there,
// after these checks had passed). The views point into `parts`.
std::optional<std::vector<std::string_view>> ConfinedSegments(
    std::initializer_list<std::string_view> parts, LeadingSeparator leading);

// What follows the last separator of `path` (all of it when there is none): "" for "a/".
std::string LastPathElement(std::string_view path);

}  // namespace tarvex::fsutil
