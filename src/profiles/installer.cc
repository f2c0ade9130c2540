/*
 * Turns an installation's stored profiles into changed configuration files and recorded outcomes,
 * in three passes: patch in memory, write the files, store the statuses. ProcessProfile guards the
 * run against exceptions, while processProfile reads and sorts the records and starts the passes
 * in that order. The passes share configHolder_, which carries patched text from the first to the
 * second, and profileStatusMap_, which collects outcomes for the third. A success never replaces a
 * failure in that map, but a later failure replaces either.
 */
#include "profiles/installer.h"

#include <cerrno>
#include <exception>
#include <tuple>

#include "base/format.h"
#include "base/scope_exit.h"
#include "config/config.h"
#include "errors/fault.h"
#include "errors/stack_text.h"
#include "fsutil/file_utils.h"
#include "fsutil/os_info.h"
#include "jsonpatch/patch.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/os_error.h"
#include "store/database.h"
#include "store/status_store.h"

namespace tarvex::profiles {

namespace {

// This code labels database failures of every kind here, including failed closes and failed status
// updates, not just reads.
constexpr std::string_view kReadRecordsError = "TXReadRecordsError";
constexpr std::string_view kPatchError = "TXProfilePatchError";

// Closes an opened database service, logging a close failure with `format`.
void closeLogged(store::Service& db, const std::string& transactionID, const char* format) {
  // This runs from a scope guard while the caller is already returning, so a close failure can no
  // longer change the result and is only logged.
  if (Error e = store::SQLClose(db); e) {
    log::Get().Error(transactionID, kReadRecordsError, log::Fmt(format), kReadRecordsError, e);
  }
}

// The system's "file not found", in the wording of either family of systems, or as this system
// words it where that differs (Wine words Windows' errors its own way).
bool isFileNotFound(const Error& e) {
  // The match is on text found anywhere in the message, because the holder wraps the system's
  // error: "error reading configs from file: ... with error: open ...: no such file or directory"
  // still counts. The comparison is case-sensitive.
  const std::string& text = e.message();
  return text.find("system cannot find") != std::string::npos ||
         text.find("no such file or directory") != std::string::npos ||
         text.find(platform::ErrnoText(ENOENT)) != std::string::npos;
}

Result<std::vector<ProfileRecord>> getProfileRecords(const std::string& manifestVersion,
                                                     const std::string& transactionID) {
  auto db = store::NewStatusDB();
  if (Error e = store::SQLInit(*db); e) {
    return Error(Format("%s : Connection to sqlite failed. %v", kReadRecordsError, e), e);
  }
  // Set up only after SQLInit succeeded, so a connection that failed to open is not closed here.
  // The guard is declared after db and therefore runs before db is destroyed.
  ScopeExit closer(
      [&] { closeLogged(*db, transactionID, "%s : Failed to close DB connection. %v\n"); });
  std::vector<ProfileRecord> records;
  // By rowid: profiles of equal rank and time are applied in the order they were stored.
  if (Error e = store::SQLGetWhereOrderByWithMultipleArgs(*db, 0, "rowid", records,
                                                          "manifest_version = ?", manifestVersion);
      e) {
    return Error(Format("%s : Could not get packages to install. Err: %v", kReadRecordsError, e),
                 e);
  }
  return records;
}

}  // namespace

// processProfile calls through this variable and not the function directly, which lets a test
// replace the read.
Seam<Result<std::vector<ProfileRecord>>(const std::string&, const std::string&)> GetProfileRecords(
    getProfileRecords);

bool isAgentCoreConfig(std::string_view fileName) {
  // Relies on backslashPath dropping leading separators: "/config/a.json" becomes "config\a.json"
  // and matches, while "x/config/a.json" does not.
  return backslashPath(fileName).starts_with("config");
}

// The input is left untouched and a new document is returned only when the whole patch applied.
// Callers depend on this to drop a failed delta without undoing anything. An empty but present
// document passes the first check and fails later, when the patch is applied.
Result<std::string> patchConfig(const std::optional<std::string>& configJSON,
                                const std::string& patch) {
  // Read on every call, so a changed setting for missing members takes effect with the next patch.
  const config::Config& cfg = config::Current();
  if (!configJSON) return Error(Format("patchConfig: invalid default config: %v", configJSON));
  if (patch.empty()) return Error(Format("patchConfig: invalid patch: %v", patch));
  Result<jsonpatch::Patch> decoded = jsonpatch::DecodePatch(patch);
  if (!decoded) {
    return Error(
        Format("patchConfig: decoding patch  jsonPatch %s , err :%v", patch, decoded.error()),
        decoded.error());
  }
  Result<std::string> out = jsonpatch::ApplyIndentAllowRemove(*decoded, *configJSON, "    ",
                                                              cfg.AllowMissingPathOnRemove);
  if (!out) {
    return Error(Format("patchConfig: applying patch %s  %v", patch, out.error()), out.error());
  }
  return out;
}

ProfileInstaller::ProfileInstaller(std::string manifestVersion, std::string baseDirlocation,
                                   PackageRecordMap packageRecordMap,
                                   std::unique_ptr<ConfigHolder> configHolder)
    : ManifestVersion(std::move(manifestVersion)),
      BaseDirlocation(std::move(baseDirlocation)),
      packageRecordMap_(std::move(packageRecordMap)),
      configHolder_(std::move(configHolder)) {}

// The catch-all covers all three passes. A throw skips whatever had not run yet, so outcomes
// gathered in profileStatusMap_ are not stored, while files already written stay written.
Error ProfileInstaller::ProcessProfile(const std::string& transactionID) {
  try {
    return processProfile(transactionID);
  } catch (...) {
    log::Get().Error(transactionID, "TXProcessProfileError",
                     "panic occured while proceesing profiles panic : %v, trace : %s",
                     errors::CurrentFaultValue(), errors::CurrentStackText());
    return Error();
  }
}

Error ProfileInstaller::processProfile(const std::string& transactionID) {
  log::Log& log = log::Get();
  log.Info(transactionID, "Processing profiles started");
  Result<std::vector<ProfileRecord>> records = GetProfileRecords(ManifestVersion, transactionID);
  if (!records) {
    log.Error(transactionID, kReadRecordsError,
              "unable to fetch profiles for the manifest_version : %v, error : %s", ManifestVersion,
              records.error());
    return records.error();
  }
  if (records->empty()) return Error();
  // The records are moved from, so only `ordered` may be used below. The status map is passed
  // along because a profile that cannot be parsed gets its failure recorded during sorting.
  std::vector<ProfileRecord> ordered =
      SortProfilesForEndpoint(std::move(*records), profileStatusMap_);
  log.Debug(transactionID, "sortedProfiles profile   data len %d", ordered.size());
  // The order matters. All patches must be in memory before the first write, so that each file is
  // written once with the changes of every profile, and statuses come last because a failed write
  // can still turn a success into a failure.
  ApplyPatches(transactionID, ordered);
  UpdatePackageConfigFiles(transactionID);
  updateProfileInstalltionStatusRecords(transactionID);
  log.Info(transactionID, "Processing profiles ended");
  return Error();
}

void ProfileInstaller::ApplyPatches(const std::string& transactionID,
                                    const std::vector<ProfileRecord>& ordered) {
  log::Log& log = log::Get();
  log.Debug(transactionID, "apply profile pacth initiated for the profiles : %v", ordered.size());
  for (const ProfileRecord& record : ordered) {
    const std::string& id = record.ProfileID;
    log.Debug(transactionID, "processing profile Id :%v", id);
    if (Error e = applyProfilePatches(transactionID, record); e) {
      std::string text = Format("fail to patch profile profileId: %v, err: %v", id, e);
      log.Error(transactionID, kPatchError, "%s", text);
      // A failing profile is recorded and the loop goes on, so one profile cannot stop those after
      // it. The deltas of this profile that did apply remain in the holder.
      profileStatusMap_[id] = ProfileStatus{id, std::string(kProfileFailure), text};
      continue;
    }
    // operator[] creates an empty status for an id seen for the first time, which then becomes a
    // success. A failure already recorded under the same id is kept.
    ProfileStatus& status = profileStatusMap_[id];
    if (status.Status != kProfileFailure) {
      status = ProfileStatus{id, std::string(kProfileSuccess), ""};
    }
    log.Debug(transactionID, "processing finsihed for profile Id :%v", id);
  }
}

// Runs each delta through the same steps: choose the package, decide whether to skip, mark core
// files, get a copy from the holder, patch it and put it back. Leaving at any step before Set
// discards the copy, and with it the delta's effect.
Error ProfileInstaller::applyProfilePatches(const std::string& transactionID,
                                            const ProfileRecord& record) {
  log::Log& log = log::Get();
  Result<Profile> profile = ParseProfile(record);
  if (!profile) {
    return Error(Format("profile unmarshaling failed err: %v", profile.error()), profile.error());
  }
  const std::string& profileID = record.ProfileID;
  const std::string& operation = record.Operation;
  const bool uninstall = operation == store::kOperationUninstall;

  // Each delta stands on its own: one that fails is dropped whole (a patch applies completely or
  // not at all) and the profile's other deltas still apply; the last failure is returned.
  Error err;
  for (const Delta& delta : profile->Deltas) {
    // The corrected name is used for the reinstall check, for Get and for Set alike. Deltas that
    // name packages "any" and "other" for the same file under "config" therefore work on one
    // cached copy.
    const std::string packageName =
        isAgentCoreConfig(delta.FileName) ? std::string(kAgentCorePackage) : delta.PackageName;
    // Skipping happens before the file is looked up, so a skipped delta cannot fail on a missing
    // file. A reinstall touches only packages in packageRecordMap_, and that holds for the agent
    // core too.
    if (delta.Patch.empty() ||
        (operation == store::kOperationReinstall && !packageRecordMap_.contains(packageName))) {
      log.Debug(transactionID,
                "PatchConfig: skiping profile patch: %v profileID: %s, profile operation: %v",
                delta.Patch, profileID, operation);
      continue;
    }
    log.Debug(transactionID, "PatchConfig: applying patch: %s profileID: %s, operation: %v",
              delta.Patch, profileID, operation);

    // Only the bare file name is passed, for example "a.json" for "/config/a.json". The check
    // comes before the file is loaded, so it takes place even if the delta fails afterwards.
    store::Operation coreCheck;
    coreCheck.Name = fileNamePart(delta.FileName);
    if (Error e = store::MarkInProgressIfCoreFile(transactionID, coreCheck); e) {
      log.Error(transactionID, kPatchError,
                "unable to check is core file being updated pacakgeName: %v, profileId: %s, "
                "config fileName : %v error : %v",
                packageName, profileID, delta.FileName, e);
      err = e;
      continue;
    }

    Result<PackageConfig> got =
        configHolder_->Get(transactionID, profileID, packageName, delta.FileName);
    if (!got) {
      // An uninstall has nothing to restore when the file is gone, so this is no failure. Other
      // errors still count, for an uninstall as well.
      if (uninstall && isFileNotFound(got.error())) continue;
      log.Error(transactionID, kPatchError,
                "unable to get package config file for the package :%v, profileId: %s, delta "
                "fileName : %v error : %v",
                packageName, profileID, delta.FileName, got.error());
      err = got.error();
      continue;
    }
    PackageConfig config = std::move(*got);

    // An uninstall applies nothing, yet the copy is still marked and written. For a package read
    // from its archive this puts the packaged text, plus the patches of other profiles, in place
    // of the patched file in the tree.
    if (!uninstall) {
      Result<std::string> patched = patchConfig(config.ConfigJson, delta.Patch);
      if (!patched) {
        log.Error(transactionID, kPatchError,
                  "unable to patch config  for the package name : %v, profileId: %s, error : %v",
                  config.PackageName, profileID, patched.error());
        err = patched.error();
        continue;
      }
      config.ConfigJson = std::move(*patched);
    }
    // Get returned a copy that includes this profile's id, and only Set makes it the cached one. A
    // failed delta never gets here, so its id is not added to the file's list and a later write
    // failure of that file is not charged to it on this delta's account.
    config.NeedUpdate = true;
    configHolder_->Set(packageName, delta.FileName, std::move(config));
  }
  // Holds the last failure, or success if there was none; a delta that applies later does not
  // clear it.
  return err;
}

// Overwrites without looking at the present status, so a write failure replaces an earlier success
// as well as the text of an earlier patch failure.
void ProfileInstaller::setFailure(const std::vector<std::string>& profileIDs,
                                  const std::string& text) {
  for (const std::string& id : profileIDs) {
    profileStatusMap_[id] = ProfileStatus{id, std::string(kProfileFailure), text};
  }
}

void ProfileInstaller::UpdatePackageConfigFiles(const std::string& transactionID) {
  log::Log& log = log::Get();
  for (const PackageConfig& config : configHolder_->GetUpdatedConfig()) {
    if (!config.ConfigJson) continue;  // never loaded, so nothing to write back
    // The target is always resolved against the base folder, also for text that came from an
    // archive. Archive content thus ends up in the agent tree and not in the extraction folder.
    auto path = resolveProfilePath(BaseDirlocation, config.ConfigFilePath);
    if (!path) {
      log.Error(transactionID, kPatchError, "%v", path.error());
      setFailure(config.ProfileIDs, path.error().message());
      continue;
    }
    const std::string target = path->string();
    const std::string folder = path->parent_path().string();
    // The folder can be absent when the text came from an archive, since reading it did not need
    // the folder in the tree.
    if (!fsutil::PathExists(folder)) {
      if (Error e = fsutil::MakeDirectory(folder); e) {
        // The two leading parts separated by " | " are what the error codes of the status record
        // are taken from in the last pass, so they have to stay in front. The log line leaves them
        // out.
        std::string text = Format("%s | %s | Failed to create directory %s; error %+v",
                                  "FileSystem", "Diskfull", folder, e);
        log.Error(transactionID, kPatchError, " Failed to create directory %s; error %+v", folder,
                  e);
        setFailure(config.ProfileIDs, text);
        continue;
      }
    }
    if (Error e = WriteConfigFile(target, *config.ConfigJson); e) {
      std::string text =
          Format("error while writing modified JSON to file: %s with error: %s", target, e);
      log.Error(transactionID, kPatchError,
                "unable to write modified JSON to file: %s with error: %s", target, e);
      setFailure(config.ProfileIDs, text);
      continue;
    }
    // A profile that touched two files ends as failed whichever file is handled first: setFailure
    // overwrites a success, and this check keeps a failure.
    for (const std::string& id : config.ProfileIDs) {
      ProfileStatus& status = profileStatusMap_[id];
      if (status.Status != kProfileFailure) {
        status = ProfileStatus{id, std::string(kProfileSuccess), ""};
      }
    }
  }
  // Runs once all files have been handled, including those that failed, because each failure above
  // only skips its own file. A folder that cannot be deleted is logged and changes no profile's
  // outcome.
  for (const std::string& folder : configHolder_->ExtractedFolders()) {
    if (Error e = fsutil::DeletePath(transactionID, folder); e) {
      log.Error(transactionID, "TXFailedToDeleteUnzipFolderError",
                "%s : failed to delete %s folder;error %v", "TXFailedToDeleteUnzipFolderError",
                folder, e);
    }
  }
}

void ProfileInstaller::updateProfileInstalltionStatusRecords(const std::string& transactionID) {
  if (profileStatusMap_.empty()) return;
  auto db = store::NewStatusDB();
  if (Error e = store::SQLInit(*db); e) {
    log::Get().Error(transactionID, kReadRecordsError, "%s : Unable to connect to sqlite . %v\n",
                     kReadRecordsError, e);
    return;
  }
  ScopeExit closer(
      [&] { closeLogged(*db, transactionID, "%s : Failure to close DB connection. %v\n"); });
  // This installation's row of each profile, by its key: the update writes exactly the fields
  // set here, so the stored profile text and operation are left alone.
  std::vector<ProfileRecord> rows;
  // Taken once, so all rows of a run carry the same time.
  const Time now = platform::Now();
  for (const auto& [profileID, status] : profileStatusMap_) {
    // The reference is valid only within this round, since the next emplace_back may move the
    // rows.
    ProfileRecord& row = rows.emplace_back();
    row.ManifestVersion = ManifestVersion;
    row.ProfileID = profileID;
    row.Status = status.Status;
    row.TimestampUTC = now;
    // Splits the recorded text into two codes and the remaining details. A success has an empty
    // message and ends up with all three fields empty, which also clears what an earlier run had
    // stored.
    std::tie(row.ErrorCode, row.SubErrorCode, row.StackTrace) =
        fsutil::GetStatusErrorDetails(status.ErrorMessage, status.Status);
  }
  // The rows are written together or not at all, so a failure concerns every one of them and each
  // is logged.
  if (Error e = store::SQLSetAll(*db, rows); e) {
    for (const ProfileRecord& row : rows) {
      log::Get().Error(transactionID, kReadRecordsError,
                       "%s : Profile status update failed. profile_status : %+v , err : %v\n",
                       kReadRecordsError, row, e);
    }
  }
}

std::unique_ptr<ProfileInstaller> NewProfileInstaller(
    const std::string& manifestVersion, const std::string& baseFolder,
    const std::vector<store::PackageInstallationStatus>& records) {
  PackageRecordMap packages;
  for (const auto& record : records) packages[record.Name] = record;
  // The installer and the holder get the same packages, and they need to agree: the installer uses
  // them to decide what a reinstall may touch, the holder to decide whether a file is read from an
  // archive or from the tree.
  return std::make_unique<ProfileInstaller>(
      manifestVersion, baseFolder, packages,
      std::make_unique<PackageConfigHolder>(baseFolder, packages));
}

}  // namespace tarvex::profiles
