#pragma once

// The installer log of a vendor package: after every operation of a vendor package, the log that
// the manifest names for its "Execute" operations is copied, whole or its first or last part,
// into the working status record (InstallerLogs), which the next status save stores. Nothing
// here ever fails the operation or the package: every problem is logged and the copy skipped.

#include <string>

#include "base/error.h"
#include "fsutil/file_utils.h"
#include "store/records.h"

namespace tarvex::manifest {

// The default of PopulateVendorInstallerLogs (service.h). Does nothing unless the package is a
// vendor package and `operation` is an "Execute". The manifest (`manifestPath`/`manifestFileName`)
// is read again for the log attributes, so every "Execute" copies the log of the first "Execute"
// that names one. The log file is confined to the package folder (ResolveInside), where the
// installer runs; a path that leaves it is a read failure like any other. On a failure
// InstallerLogs keeps its value; LogMaxSize 0 stores the empty text.
void populateVendorInstallerLogs(const std::string& transactionID, const std::string& manifestPath,
                                 const std::string& manifestFileName,
                                 const store::Operation& operation,
                                 store::PackageInstallationStatus& status);

// The log attributes of the first install operation (the install list also for an uninstall)
// whose Action is "Execute" and whose LogFile is set, as the manifest at `manifestFilePath` gives
// them. Fails with the manifest reader's error (logged here under "ErrorReadingManifest") or
// with "no attribute found for log files".
Result<fsutil::VendorLogManifest> getLogAttributes(const std::string& transactionID,
                                                   const std::string& manifestFilePath);

}  // namespace tarvex::manifest
