#pragma once

// Ending the agent's processes and asking its services to stop, around the package run. Nothing
// is kept between calls; every call runs on the calling thread.
//
// Processes are matched by image name the way the agent's plug-in list and the service table
// write them: the process's image name in lower case, or that name with its first ".exe" taken
// out, equals the wanted name without regard to case. So "Plugin" and "plugin.exe" both match a
// process "plugin.exe", and "tool" matches a process "tool".

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/seam.h"

namespace tarvex::control {

// The event the agent core watches: set before its plug-ins are ended.
inline constexpr std::string_view kStoppingEventName = "Global\\QuillstreamStopping";

// True when a process with image name `imageName` is the process `wanted` names (see above).
bool ImageNameMatches(const std::string& wanted, const std::string& imageName);

// Ends every process matching `name` together with all the processes it started, then runs the
// legacy agent's kill tool when that agent left a folder. Nothing is reported: a process that
// cannot be ended is left running.
void KillProcessByName(const std::string& name);

// Asks the service to stop through the system's service-control tool, without waiting for the
// stop; the outcome is ignored.
void StopServiceByCMD(const std::string& name);

// The legacy agent's installation folder from the system settings; empty when it cannot be read
// (always on POSIX). Replaceable, so its callers' handling of a folder can be tested anywhere.
extern Seam<std::string()> GetKORVADInstallationPath;

// The legacy agent's folder as its kill tool is found in: empty for an empty installation path,
// otherwise the path in upper case, every "\KORVAD" that a backslash follows losing that
// backslash ("C:\Program Files\KORVAD\" gives "C:\PROGRAM FILES\KORVAD").
std::string KORVADDirLocation();

// Sets the stopping event (a failure is logged and does not stop the rest), then ends every
// process whose image name matches an entry of `names` (the processes they started are left).
// Does nothing for an empty list. Fails only when the processes cannot be listed; a process
// that cannot be ended is skipped.
Error TerminatePlugins(const std::vector<std::string>& names, const std::string& transactionID);

// Sets the named event another process created. Logs the attempt and its outcome; fails when the
// event cannot be opened (nobody created it, or on POSIX nobody is reading it) or set.
Error FireGlobalEvent(const std::string& name, const std::string& transactionID);

}  // namespace tarvex::control
