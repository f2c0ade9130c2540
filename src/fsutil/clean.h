#pragma once

// Removal of backup copies left by earlier runs. A backup copy is a regular file whose name
// contains the marker (".BK" at start-up) and whose path contains "Quillstream" (both
// case-sensitive), so that nothing outside the agent's tree is ever touched. Walks go depth
// first in name order and never follow symbolic links. Failures are only logged.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvex::fsutil {

// Removes every backup copy under `folder`; nothing happens when the folder does not exist.
void DeleteFileWithSpecificExtension(std::string_view txn, const std::string& folder,
                                     const std::string& marker);

// Removes the backup copies under `folder` whose name does not contain `version`.
void DeleteManifestVersionSpecificBackup(std::string_view txn, const std::string& folder,
                                         const std::string& marker, const std::string& version);

// The start-up clean-up: under the agent root (the nearest folder named "Quillstream" above the
// program's folder) removes the ".BK" copies of other manifest versions, or all of them when
// `manifestVersion` is empty. Fails only with "Quillstream directory path is empty" when no
// agent root is found.
Error ClearOldBackupFile(std::string_view txn, const std::string& manifestVersion);

}  // namespace tarvex::fsutil
