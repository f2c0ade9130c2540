#pragma once

// The one confinement rule for every path a manifest names. Targets in the agent tree are taken
// relative to the base folder and package files relative to the extracted package; a manifest
// may not reach outside either, whatever it writes.

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "base/error.h"

namespace tarvex::operators {

// Joins `root` and the relative parts, cleans the result lexically ("." and ".." resolved, "\"
// taken as a separator like "/", since manifests are written for a system that uses either) and
// returns root/<cleaned>, or root itself for an empty result. A part with one leading separator
// ("/config/x.json", "\bin\tool.exe") is taken from the top of root, as manifests mean it.
// Refused with "TXPathOutsideBaseError : path <parts joined> resolves outside <root>" when a part
// carries a UNC, device or drive prefix ("\\server\share", "\\?\x", "C:", "C:\x"), when the
// cleaned path climbs above root at any point ("../x", "a/../../x", "/../x"), when cleaning
// brings a drive prefix to its front ("./C:x"), or for a NUL byte. The rule is
// fsutil::ConfinedSegments, shared with the archive's entry names.
//
// With RootItself::kRefused, a path that resolves to root itself ("", ".", "x/..") is refused
// too, with "TXPathIsBaseError : path <parts joined, quoted> is the base folder <root> itself":
// for the paths a manifest deletes, renames or writes, where the whole tree is never what it
// means.
//
// Purely lexical: a symbolic link inside the root that points elsewhere is not detected.
enum class RootItself { kAllowed, kRefused };
Result<std::filesystem::path> ResolveInside(const std::filesystem::path& root,
                                            std::string_view relative,
                                            RootItself rootItself = RootItself::kAllowed);
Result<std::filesystem::path> ResolveInside(const std::filesystem::path& root,
                                            std::initializer_list<std::string_view> parts,
                                            RootItself rootItself = RootItself::kAllowed);

}  // namespace tarvex::operators
