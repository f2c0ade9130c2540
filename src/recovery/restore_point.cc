#include "recovery/restore_point.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

#include "base/ascii.h"
#include "base/format.h"
#include "fsutil/file_utils.h"
#include "log/log.h"
#include "operators/paths.h"
#include "platform/folder.h"
#include "platform/os_error.h"
#include "restore_lists/restore_lists.h"

namespace tarvex::recovery {

namespace fs = std::filesystem;

namespace {

// Every copy a restore point of this run made or took over. Only a copy outside it was there
// before the run started (left by an earlier attempt cut short). A copy inside it was made or
// kept during this run (a package that failed without a restore keeps its copies, and a copy a
// successful package could not delete stays): it holds the state from before an earlier
// package, so a later package that took it over would revert that package's kept change.
std::set<std::string>& runCopies() {
  static std::set<std::string> copies;
  return copies;
}

// One backup walk: the suffix is fixed for the whole restore point.
class Walk {
 public:
  Walk(const std::string& txn, const std::string& suffix) : txn_(txn), suffix_(suffix) {
    for (const BackupFile& b : Lists().BackupFileList) inThisRestorePoint_.insert(b.NewName);
  }

  Error processPath(const std::string& path) {
    Result<std::string> kind = fsutil::GetFileType(path);
    if (!kind.ok()) {
      return Error(Format("%s | %s | %s: Provided %s is not file or directory : Error : %+v",
                          "FileSystem", "FileNotFound", "TXBackupFileTypeError", path,
                          kind.error()));
    }
    if (*kind == fsutil::kRegular) return processFileOpration(path, std::nullopt);
    if (*kind == fsutil::kDirectory) return processDirectory(path);
    return Error(Format("%s | %s | %s: Unable to perform backup opration on %s : Error : %+v",
                        "Internal", "Operational", "TXBackupError", path, Error()));
  }

 private:
  // `copyExists`, when known from the folder's listing, saves asking the file system.
  Error processFileOpration(const std::string& path, std::optional<bool> copyExists) {
    log::Get().Info(txn_, "File %s ", path);
    const bool isCopy = isCopyName(path);
    const std::string original = isCopy ? path.substr(0, path.size() - suffix_.size()) : path;
    const std::string copy = isCopy ? path : path + suffix_;
    // A folder's walk meets both a file and its copy; the pair goes into the restore point once.
    if (inThisRestorePoint_.contains(copy)) return Error();
    // A copy that was there before this run started was left by an earlier attempt of this
    // installation cut short: it holds the state from before that attempt, which is what a
    // restore has to bring back, and it goes with this restore point like the copies made now.
    if (!runCopies().contains(copy) && (copyExists ? *copyExists : fsutil::PathExists(copy))) {
      log::Get().Info(txn_, "File %s already exists, dont copy", copy);
      record(original, copy);
      return Error();
    }
    // A copy of this run met on a folder's walk: its original, beside it, is copied afresh when
    // the walk meets it (and a removed original has nothing to copy).
    if (isCopy) return Error();
    log::Get().Info(txn_, "File copy from %s to %s", path, copy);
    if (Error err = fsutil::CopyFile(txn_, path, copy)) {
      return Error(Format("%s: failed File copy from %s to %s; error %v", "TXCopyBackupFileError",
                          path, copy, err));
    }
    record(path, copy);
    return Error();
  }

  bool isCopyName(const std::string& path) const {
    return path.size() > suffix_.size() && path.ends_with(suffix_);
  }

  void record(const std::string& original, const std::string& copy) {
    Lists().BackupFileList.push_back({original, copy});
    runCopies().insert(copy);
    inThisRestorePoint_.insert(copy);
  }

  Error processDirectory(const std::string& folder) {
    // The whole listing is taken before any copy is made, so new copies are not visited. The
    // kinds it tells spare a look at each entry; a link or other odd kind is looked at as a path
    // of its own, which refuses it.
    std::vector<platform::FolderEntry> entries;
    if (std::error_code ec = platform::ListFolder(folder, entries)) {
      return Error(Format("%s | %s | %s: failed to read directory %s; error %v", "FileSystem",
                          "AccessDenied", "TXBackupReadDirError", folder,
                          platform::PathError("open", folder, ec)));
    }
    std::sort(entries.begin(), entries.end(),
              [](const platform::FolderEntry& a, const platform::FolderEntry& b) {
                return a.name < b.name;
              });
    // Where names ignore case (Windows), a name missing from the listing may stand there in
    // other letters: only a look tells then.
    std::unordered_set<std::string> folded;
    for (const platform::FolderEntry& e : entries) folded.insert(AsciiLower(e.name));
    auto copyListed = [&](const std::string& name) -> std::optional<bool> {
      auto it = std::lower_bound(
          entries.begin(), entries.end(), name,
          [](const platform::FolderEntry& e, const std::string& n) { return e.name < n; });
      if (it != entries.end() && it->name == name) {
        // A link there is followed by a look, so only a look tells whether the copy exists.
        if (it->kind == platform::EntryKind::kOther) return std::nullopt;
        return true;
      }
      const bool ascii = std::all_of(name.begin(), name.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (!ascii || folded.contains(AsciiLower(name))) return std::nullopt;
      return false;
    };
    for (const platform::FolderEntry& entry : entries) {
      const std::string path = (fs::path(folder) / entry.name).string();
      Error err;
      if (entry.kind == platform::EntryKind::kRegular) {
        // A copy's own copy is itself.
        err = processFileOpration(
            path, isCopyName(path) ? std::optional<bool>(true) : copyListed(entry.name + suffix_));
      } else if (entry.kind == platform::EntryKind::kDirectory) {
        err = processDirectory(path);
      } else {
        err = processPath(path);
      }
      if (err) return err;
    }
    return Error();
  }

  const std::string& txn_;
  const std::string& suffix_;
  // The copies in Lists().BackupFileList, which only this walk adds to while it runs: a folder of
  // many files would otherwise search the whole list once for each of them.
  std::unordered_set<std::string> inThisRestorePoint_;
};

}  // namespace

Error CreateRestorePoint(const std::string& txn, const std::string& baseFolder,
                         const std::vector<std::string>& backupList,
                         const std::string& backupSuffix) {
  Walk walk(txn, backupSuffix);
  Error result;
  for (const std::string& entry : backupList) {
    auto resolved = operators::ResolveInside(baseFolder, entry);
    if (!resolved.ok()) {
      result = resolved.error();
      break;
    }
    const std::string path = resolved->string();
    if (!fsutil::PathExists(path)) {
      log::Get().Info(txn, "%s Path %s does not exist", "TXBackupFileTypeError", path);
      continue;
    }
    if ((result = walk.processPath(path))) break;
  }
  return result;
}

void ResetRunCopies() { runCopies().clear(); }

Error DeleteRestorePoint(const std::string& txn, const store::PackageManifest&) {
  log::Get().Info(txn, "Delete restore point");
  Error kept;
  for (const BackupFile& record : Lists().BackupFileList) {
    log::Get().Info(txn, "Restore: Delete file %s", record.NewName);
    Error err = fsutil::DeletePath(txn, record.NewName);
    if (!err) continue;
    log::Get().Error(txn, "TXDestroyRestorePointError",
                     "%s : Unable to destroy restore point for %v : Error : %v",
                     "TXDestroyRestorePointError", record, err);
    if (!kept) {
      kept = err;
    } else {
      kept = Error(Format("%s : %+v \n\n Unable to destroy restore point for %v : Error : %v",
                          "TXDestroyRestorePointError", kept, record, err));
    }
  }
  return kept;
}

}  // namespace tarvex::recovery
