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
// that names one, from InstallerLogFile. On a failure InstallerLogs keeps its value; LogMaxSize 0
// stores the empty text.
void populateVendorInstallerLogs(const std::string& transactionID, const std::string& manifestPath,
                                 const std::string& manifestFileName,
                                 const store::Operation& operation,
                                 store::PackageInstallationStatus& status);

// The file the installer log is read from: the manifest's LogFile as it stands. Vendors' installers
// log to places of their own choosing, outside the package; a relative path is taken from the
// program's working folder (its own folder, where the agent core starts it), not from the package.
// The run reads it here and the plan names it from here.
std::string InstallerLogFile(const fsutil::VendorLogManifest& attributes);

// The log attributes of the first install operation (the install list also for an uninstall)
// whose Action is "Execute" and whose LogFile is set, as the manifest at `manifestFilePath` gives
// them. Fails with the manifest reader's error (logged here under "ErrorReadingManifest") or
// with "no attribute found for log files".
Result<fsutil::VendorLogManifest> getLogAttributes(const std::string& transactionID,
                                                   const std::string& manifestFilePath);

}  // namespace tarvex::manifest
