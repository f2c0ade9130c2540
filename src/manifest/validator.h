#pragma once

// Whether a package may be applied on this machine: the running system must not be excluded by
// the manifest, and the installed agent core must be at least the version the manifest asks
// for. The same system matching decides, per operation, whether the operation is skipped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace tarvex::manifest {

// The agent core's executable, relative to the program's working folder.
inline constexpr std::string_view kAgentCoreFolder = "../agentcore/";
inline constexpr std::string_view kAgentCoreExecutable = "platform-agent-core.exe";

// The running system (fsutil::GetOSInfo) as an OS record.
store::OS RunningOS();

// An entry matches the running system when the types are equal and the running name contains
// the entry's name, both ignoring case. The version is not compared; an empty name matches every
// system of the type.
bool MatchesOS(const store::OS& entry, const store::OS& running);

// No error unless an entry of the exclusion list matches the running system; then
// "Internal | Operational | TXValidateManifestError : Package not supported for this OS {...}".
Error ValidateOperatingSystem(const std::vector<store::OS>& exclusionList);

// No error when the inclusion list is empty or one of its entries matches; else
// "Package not supported for this OS {...}".
Error ValideOnlyOnOS(const std::vector<store::OS>& inclusionList);

// The manifest's excluded systems, then its minimum agent version. An unexpected fault inside the
// check is logged and returned as an error ("Error : <fault>, StackTrace : <stack>"); it never
// leaves this function.
Error ValidateManifest(const std::string& transactionID, const store::PackageManifest& manifest);

// A version as one integer: its dot-separated parts, each left-padded with zeros to `width`
// characters (longer parts kept whole, an empty part all zeros), written one after the other and
// read as a signed 64-bit decimal. So with width 4, 1.2.3.4 is 1000200030004 and a version with
// more parts is larger whatever its digits.
Result<std::int64_t> normalize(std::string_view version, int width);

// Fails when `minimum` is blank or malformed, or when the installed agent core is older. Failing
// to read or understand the installed version is logged and lets the package through.
Error validateAgentVersion(const std::string& transactionID, const std::string& minimum);

// The ProductVersion text of the executable's version resource. Each failure is an error whose
// whole message names the step: NoPathFound, FileSizeLessThanZero, FileVersionError,
// FileQueryValueError, QueryValueTranslationError, TranslationLengthError,
// ErrAppVersionNotFound (the system's reason is its cause). `transactionID` is not used.
Result<std::string> GetAgentVersion(const std::string& transactionID, const std::string& path);

}  // namespace tarvex::manifest
