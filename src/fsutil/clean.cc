/*
 * Deletes marked backup files below a folder, optionally sparing those that carry a given version.
 * The public functions check that the folder exists and start a recursive walk, which passes each
 * regular file to the deletion test. Trouble with a single entry is logged and the walk goes on
 * with the next one.
 */
#include "fsutil/clean.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "config/service_init.h"
#include "fsutil/file_utils.h"
#include "log/log.h"
#include "platform/file.h"
#include "platform/os_error.h"

namespace tarvex::fsutil {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentFolderName = "Quillstream";

void checkAndRemove(std::string_view txn, const std::string& path, const std::string& marker,
                    bool keepVersion, const std::string& version) {
  auto st = platform::Stat(path);
  if (!st.ok()) {
    log::Get().Error(txn, st.error().message(),
                     "Unable to check file info : File Name : %s : Error : %v", path, st.error());
    return;
  }
  std::string base = fs::path(path).filename().string();
  // Both tests are case-sensitive substring searches: the marker may stand anywhere in the file
  // name, the folder name anywhere in the path.
  bool candidate =
      base.find(marker) != std::string::npos && path.find(kAgentFolderName) != std::string::npos;
  if (!candidate) return;
  // With version "1.2", "app_1.2.BK" stays and "app_1.1.BK" goes on to removal.
  if (keepVersion && base.find(version) != std::string::npos) return;
  std::error_code ec;
  // This overload reports through ec instead of throwing. A file that has vanished since the Stat
  // sets no error and is not logged.
  fs::remove(path, ec);
  if (ec) {
    log::Get().Error(txn, "TXFileDeleteError", "Unable to delete file: File Name : %s : Error : %v",
                     path, platform::PathError("remove", path, ec));
  }
}

void readAndProcess(std::string_view txn, const std::string& path, const std::string& marker,
                    bool keepVersion, const std::string& version) {
  auto kind = GetFileType(path);
  if (!kind.ok()) {
    log::Get().Error(txn, kind.error().message(), "Unable find file type. Error : %v",
                     kind.error());
    return;
  }
  if (*kind == kDirectory) {
    // Names are gathered before any is processed, so deletions don't alter a directory that is
    // still being iterated.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // An error partway through the listing skips the whole directory, including names already
    // gathered.
    if (ec) {
      Error err = platform::PathError("open", path, ec);
      log::Get().Error(txn, err.message(), "Unable to read directory. Error : %v", err);
      return;
    }
    // Directory iteration has no specified order; sorting makes the order of deletions and log
    // lines repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      readAndProcess(txn, (fs::path(path) / name).string(), marker, keepVersion, version);
    }
  } else if (*kind == kRegular) {
    checkAndRemove(txn, path, marker, keepVersion, version);
  }
}

}  // namespace

void DeleteFileWithSpecificExtension(std::string_view txn, const std::string& folder,
                                     const std::string& marker) {
  if (!PathExists(folder)) return;
  readAndProcess(txn, folder, marker, false, std::string());
}

void DeleteManifestVersionSpecificBackup(std::string_view txn, const std::string& folder,
                                         const std::string& marker, const std::string& version) {
  if (!PathExists(folder)) return;
  readAndProcess(txn, folder, marker, true, version);
}

Error ClearOldBackupFile(std::string_view txn, const std::string& manifestVersion) {
  std::string root = config::GetDirectoryPath(config::GetServiceInit().GetExecutablePath(),
                                              std::string(kAgentFolderName));
  if (root.empty()) return Error("Quillstream directory path is empty");
  // An empty version needs its own route: an empty text is found in every name, so the version
  // test would keep every file.
  if (manifestVersion.empty()) {
    DeleteFileWithSpecificExtension(txn, root, ".BK");
  } else {
    DeleteManifestVersionSpecificBackup(txn, root, ".BK", manifestVersion);
  }
  // Success means the walk was started, not that each file was deleted; those failures appear only
  // in the log.
  return Error();
}

}  // namespace tarvex::fsutil
