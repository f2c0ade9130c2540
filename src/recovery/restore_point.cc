#include "recovery/restore_point.h"

namespace tarvex::recovery {

Error CreateRestorePoint(const std::string&, const std::string&, const std::vector<std::string>&,
                         const std::string&) {
  return Error("TXBackupError : restore points are not built yet");
}

Error DeleteRestorePoint(const std::string&, const store::PackageManifest&) {
  return Error("TXDestroyRestorePointError : restore points are not built yet");
}

}  // namespace tarvex::recovery
