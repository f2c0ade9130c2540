#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/seam.h"

namespace tarvex::fsutil {

// Extracts the zip archive at `archivePath` into `folder`, entries in archive order.
// `folder` is created when missing (one level: its parent must exist). Parent folders of entries
// are created as needed (0777 less the umask); files get the permission bits their entry
// carries (without set-id or sticky bits); existing files are overwritten and files the archive
// does not name are left alone.
// Before anything is written, every entry name is checked: a name whose target would lie outside
// `folder` (".." climbing out, an absolute name, a drive letter, backslashes used to climb), a
// symbolic link or another special entry makes the whole extraction fail with nothing written.
// A folder inside `folder` that is a symbolic link is never followed.
// The first failure stops the extraction; what was extracted before it stays in place.
extern Seam<Error(std::string_view txn, const std::string& archivePath, const std::string& folder)>
    Unzip;

// The check every entry name passes before anything is written: where the entry lands below the
// extraction folder ("/"-separated, "." and ".." resolved, backslashes taken as separators;
// empty for the folder itself), or nothing when it would not stay inside: an absolute name, a
// drive letter (also one that only the cleaning brings to the front), a ".." climbing above the
// folder at any point, or a NUL byte.
std::optional<std::string> ConfinedEntryPath(std::string_view name);

}  // namespace tarvex::fsutil
