#pragma once

// Restore points: before a package's operations run, every file its manifest names for backup
// (directly or through a folder) is copied next to itself under a name ending in the backup
// suffix, and each copy is recorded in Lists().BackupFileList. Copies left by an interrupted
// earlier attempt of the same installation (there before this run started) are picked up instead
// of being overwritten; a copy this run made or picked up already is neither refreshed nor picked
// up again.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace tarvex::recovery {

// The suffix used while no installation version is known.
inline constexpr std::string_view kDefaultBackupSuffix = ".BK";

// Backs up each entry of `backupList` (paths relative to `baseFolder`, files or folders) in list
// order. A missing entry is logged and skipped. The first failure ends the backup and is
// returned; copies made up to then stay on disk and in the list. An entry that leaves the base
// folder is such a failure. Each copy appears under its name only once complete; the copies are
// not synced to storage. `backupSuffix` is "." + manifest version + ".BK" for an installation.
Error CreateRestorePoint(const std::string& txn, const std::string& baseFolder,
                         const std::vector<std::string>& backupList,
                         const std::string& backupSuffix = std::string(kDefaultBackupSuffix));

// Forgets which copies this process made or picked up: for a new run in the same process (the
// package planner's runs on a scratch tree, tests).
void ResetRunCopies();

// Deletes every copy in Lists().BackupFileList (a missing copy counts as deleted). Every record
// is tried; the failures are chained into the returned error. The list is left as it is.
Error DeleteRestorePoint(const std::string& txn, const store::PackageManifest& manifest);

}  // namespace tarvex::recovery
