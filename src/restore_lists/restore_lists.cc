/*
 * Keeps the undo lists in a function-local static, built on the first Lists() call.
 */
#include "restore_lists/restore_lists.h"

namespace tarvex::recovery {

void RestoreLists::Clear() {
  ServiceActionList.clear();
  NewFileList.clear();
  BackupFileList.clear();
  RenamedFileList.clear();
}

RestoreLists& Lists() {
  static RestoreLists lists;
  return lists;
}

}  // namespace tarvex::recovery
