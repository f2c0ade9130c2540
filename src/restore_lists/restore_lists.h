#pragma once

// The restore point of the package in progress: four process-wide lists that say how to undo
// what the package changed. The manifest service empties them before each package's backup;
// the backup, the dispatcher and the file operator append to them; a restore reads them and
// leaves them as they are (so a second restore would try the same moves again).
//
// Only the package run's flow of control touches the lists; there is no locking.

#include <string>
#include <vector>

namespace tarvex::recovery {

// A service the package acted on, with the action as the manifest wrote it.
struct BackupServices {
  std::string Name;
  std::string Action;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Name", "Name", s.Name);
    v("Action", "Action", s.Action);
  }

  friend bool operator==(const BackupServices&, const BackupServices&) = default;
};

// A pair of paths: in the backup list NewName is the copy of OldName; in the rename list the
// package renamed OldName to NewName. Either way a restore moves NewName back to OldName.
struct BackupFile {
  std::string OldName;
  std::string NewName;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("OldName", "OldName", s.OldName);
    v("NewName", "NewName", s.NewName);
  }

  friend bool operator==(const BackupFile&, const BackupFile&) = default;
};

struct RestoreLists {
  // Appended by the dispatcher before each "Service" operation runs, whatever its outcome.
  std::vector<BackupServices> ServiceActionList;
  // Paths an Add created where nothing existed: the folders it had to make (outermost first),
  // then the file. A restore deletes the files, then the folders left empty, deepest first.
  std::vector<std::string> NewFileList;
  // Backup copies in the order they were made (or picked up); a restore moves them back.
  std::vector<BackupFile> BackupFileList;
  // Renames made by operations that asked for restore on failure.
  std::vector<BackupFile> RenamedFileList;

  // Empties all four lists (before each package, and in tests).
  void Clear();
};

// The one set of lists of the process.
RestoreLists& Lists();

}  // namespace tarvex::recovery
