#pragma once

// Applying an installation's configuration profiles: read the installation's profile status
// records, order the profiles (profile.h), apply each profile's patches in that order to the
// in-memory copies the configuration holder keeps (each file read once), write every changed
// file once, and record each profile's outcome in its status record.
//
// Each delta of a profile applies on its own: a failing delta is dropped whole (never half
// applied) while the profile's other deltas still apply, and the profile is recorded "FAILURE"
// with the last failure's message. Every failure is confined to its profile, or for a file that
// cannot be written, to the profiles that touched that file; only a failure to read the records
// is returned.
//
// One installer serves one ProcessProfile call for one installation, on the main thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "profiles/config_holder.h"
#include "profiles/profile.h"
#include "store/records.h"

namespace tarvex::profiles {

// The package whose files lie in the agent's "config" folder, whatever a delta says.
inline constexpr std::string_view kAgentCorePackage = "platform-agent-core";

// Whether a delta's file belongs to the agent core: its backslashPath begins with "config" in
// exactly that case (so a first element "configuration" counts too).
bool isAgentCoreConfig(std::string_view fileName);

// Applies `patch` to `configJSON` with the engine, missing members on remove allowed as the
// program configuration says, and returns the whole document re-serialised with four-blank
// indentation. Absent input fails with "patchConfig: invalid default config: <nil>"; an empty
// patch with "patchConfig: invalid patch: "; then "patchConfig: decoding patch  jsonPatch <patch>
// , err :<error>" or "patchConfig: applying patch <patch>  <error>".
Result<std::string> patchConfig(const std::optional<std::string>& configJSON,
                                const std::string& patch);

// The profile status records of `manifestVersion` in the order they were stored.
// Failures: "TXReadRecordsError : Connection to sqlite failed. <error>",
// "TXReadRecordsError : Could not get packages to install. Err: <error>".
extern Seam<Result<std::vector<ProfileRecord>>(const std::string& manifestVersion,
                                               const std::string& transactionID)>
    GetProfileRecords;

class ProfileInstaller {
 public:
  ProfileInstaller(std::string manifestVersion, std::string baseDirlocation,
                   PackageRecordMap packageRecordMap, std::unique_ptr<ConfigHolder> configHolder);

  // Applies the installation's profiles and writes their status records. Returns an error only
  // when the records cannot be read. An unexpected fault is logged ("TXProcessProfileError") and
  // ends the call with success; statuses not yet written stay as they were.
  Error ProcessProfile(const std::string& transactionID);

  // Applies the ordered records' patches in order, recording each profile's outcome.
  void ApplyPatches(const std::string& transactionID, const std::vector<ProfileRecord>& ordered);

  // Writes every changed file into the agent folder (each once, crash-safely), records the write
  // outcome against every profile that touched the file, and removes the folders archives were
  // extracted into.
  void UpdatePackageConfigFiles(const std::string& transactionID);

  const ProfileStatusMap& profileStatusMap() const { return profileStatusMap_; }

  const std::string ManifestVersion;
  const std::string BaseDirlocation;

 private:
  Error processProfile(const std::string& transactionID);
  Error applyProfilePatches(const std::string& transactionID, const ProfileRecord& record);
  // Writes every outcome of profileStatusMap_ in one transaction on one connection: a thousand
  // profiles cost one commit, not a thousand, and the agent core never sees half of them.
  void updateProfileInstalltionStatusRecords(const std::string& transactionID);
  void setFailure(const std::vector<std::string>& profileIDs, const std::string& text);

  PackageRecordMap packageRecordMap_;
  ProfileStatusMap profileStatusMap_;
  std::unique_ptr<ConfigHolder> configHolder_;
};

// An installer for `manifestVersion` whose files resolve against `baseFolder`, for the packages
// `records` (a later record of the same name replaces an earlier one), with a fresh
// PackageConfigHolder on the same folder and packages.
std::unique_ptr<ProfileInstaller> NewProfileInstaller(
    const std::string& manifestVersion, const std::string& baseFolder,
    const std::vector<store::PackageInstallationStatus>& records);

}  // namespace tarvex::profiles
