#include "recovery/restore.h"

namespace tarvex::recovery {

Error RestorePackage(const std::string&, const std::string&, const store::PackageManifest&,
                     const std::string&, const store::PackageInstallationStatus&) {
  return Error("TXRestoreError : restore is not built yet");
}

Error combineErrors(const std::vector<Error>& errors, Error previous) {
  for (const Error& e : errors) {
    if (e && !previous) previous = e;
  }
  return previous;
}

}  // namespace tarvex::recovery
