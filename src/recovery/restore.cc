#include "recovery/restore.h"

#include "base/format.h"
#include "fsutil/file_utils.h"
#include "log/log.h"
#include "operators/operator.h"
#include "restore_lists/restore_lists.h"

namespace tarvex::recovery {

namespace {

std::string reverseAction(const std::string& action) {
  if (action == "Stop") return "Start";
  if (action == "Start") return "Stop";
  return "unknown";
}

// Latest first: a package that stopped S1 and then S2 gets S2 back before S1.
std::vector<Error> service(const std::string& txn, const std::string& baseFolder,
                           const store::PackageManifest& manifest, const std::string& manifestPath,
                           const store::PackageInstallationStatus& status) {
  std::vector<Error> errors;
  store::PackageInstallationStatus copy = status;
  const auto& actions = Lists().ServiceActionList;
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
    const std::string reverse = reverseAction(it->Action);
    log::Get().Info(txn, "Restore: Service %s to %s", it->Name, reverse);
    store::Operation operation;
    operation.Type = "Service";
    operation.Action = reverse;
    operation.Name = it->Name;
    auto op =
        operators::NewOperator(manifest.ManifestVersion, "Service", operation, manifestPath, copy);
    auto [restore, err] = op->Process(txn, baseFolder);
    (void)restore;
    if (!err) continue;
    errors.push_back(Error(Format("%s : Failed to restore %s service and Action %s, Error : %+v",
                                  "TXRestoreError", it->Name, reverse, err)));
    log::Get().Error(txn, "TXRestoreError", "%s: Error in restoring service %s to %s, %v",
                     "TXRestoreError", it->Name, reverse, err);
  }
  return errors;
}

bool isFolder(const std::string& path) {
  Result<std::string> kind = fsutil::GetFileType(path);
  return kind.ok() && *kind == fsutil::kDirectory;
}

Error deleteFailed(const std::string& txn, const std::string& path, const Error& err) {
  log::Get().Info(txn, "Restore: Unable to delete %s : Error : %v", path, err);
  return Error(Format("Restore Fail: Unable to delete %s : Error : %v", path, err));
}

// The files, in the order they were made. The folders wait for newFolders.
std::vector<Error> newFiles(const std::string& txn) {
  std::vector<Error> errors;
  for (const std::string& path : Lists().NewFileList) {
    if (isFolder(path)) continue;
    log::Get().Info(txn, "File deleted %s", path);
    if (Error err = fsutil::DeletePath(txn, path)) {
      errors.push_back(deleteFailed(txn, path, err));
    }
  }
  return errors;
}

// The folders the adds made, deepest first (the reverse of their making), once all that may have
// been put in them was deleted or moved back. Only empty ones go: what is still inside was not
// made by an add (a program the package ran, or a rename that is not undone), and deleting it
// would lose it.
std::vector<Error> newFolders(const std::string& txn) {
  std::vector<Error> errors;
  const auto& paths = Lists().NewFileList;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    if (!isFolder(*it)) continue;
    Result<bool> removed = fsutil::DeleteEmptyFolder(txn, *it);
    if (!removed.ok()) {
      errors.push_back(deleteFailed(txn, *it, removed.error()));
    } else if (*removed) {
      log::Get().Info(txn, "File deleted %s", *it);
    } else {
      log::Get().Info(txn, "Restore: Folder %s is not empty, left in place", *it);
    }
  }
  return errors;
}

// Moves each NewName back to OldName; the backup copies and the renames differ only in texts.
std::vector<Error> moveBack(const std::string& txn, const std::vector<BackupFile>& records,
                            const char* failText, const char* code) {
  std::vector<Error> errors;
  for (const BackupFile& record : records) {
    log::Get().Info(txn, "Restore: File move from %s to %s", record.NewName, record.OldName);
    if (Error err = fsutil::RenamePath(txn, record.NewName, record.OldName)) {
      errors.push_back(Error(Format(failText, record.NewName, record.OldName, err)));
      log::Get().Error(txn, code, "%s: File move from %s to %s : Error : %v", code, record.NewName,
                       record.OldName, err);
    }
  }
  return errors;
}

std::vector<Error> backup(const std::string& txn) {
  return moveBack(txn, Lists().BackupFileList, "Restore Fail: File move from %s to %s : Error : %v",
                  "TXRestoreMoveFileError");
}

std::vector<Error> renameFile(const std::string& txn) {
  return moveBack(txn, Lists().RenamedFileList,
                  "RESTORE Fail: File move from %s to %s : Error : %v", "TXRestoreRenameFileError");
}

}  // namespace

Error RestorePackage(const std::string& txn, const std::string& baseFolder,
                     const store::PackageManifest& manifest, const std::string& manifestPath,
                     const store::PackageInstallationStatus& status) {
  log::Get().Info(txn, "Restore : Restore package %s", manifest.Name);
  Error result;
  result = combineErrors(service(txn, baseFolder, manifest, manifestPath, status), result);
  result = combineErrors(newFiles(txn), result);
  result = combineErrors(backup(txn), result);
  result = combineErrors(renameFile(txn), result);
  result = combineErrors(newFolders(txn), result);
  return result;
}

Error combineErrors(const std::vector<Error>& errors, Error previous) {
  for (const Error& err : errors) {
    if (!err) continue;
    if (!previous) {
      previous = err;
    } else {
      previous = Error(Format("%s: %+v \n\n %+v", "TXRestoreError", previous, err));
    }
  }
  return previous;
}

}  // namespace tarvex::recovery
