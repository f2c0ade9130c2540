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
// returns root/<cleaned>, or root itself for an empty result. Refused with
// "TXPathOutsideBaseError : path <parts joined> resolves outside <root>" when a part is absolute
// ("/x", "\x"), carries a drive or device prefix ("C:", "C:\x", "\\server\share"), when the
// cleaned path climbs above root at any point ("../x", "a/../../x"), or when cleaning brings a
// drive prefix to its front ("./C:x").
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
