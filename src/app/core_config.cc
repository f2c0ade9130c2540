/*
 * Backs up the agent's two configuration files before a run and repairs them after it. Both halves
 * derive their folders from the program folder in the run settings, so nothing has to be passed
 * between them, and both judge a file by the same validity checks. The backup has to come first,
 * because the closing check restores from those copies and then deletes them. A repair ends with a
 * restart of the services, in which a stop pass over them comes before the start pass.
 */
#include "app/core_config.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <vector>

#include "base/format.h"
#include "config/run_settings.h"
#include "control/service_manager.h"
#include "errors/fault.h"
#include "errors/stack_text.h"
#include "fsutil/file_utils.h"
#include "json/deserializer.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace tarvex::app {

namespace {

using std::chrono::seconds;

std::string join(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / name).string();
}

// Swaps the leftmost match anywhere in the path, not just in its last folder. Without a match the
// result is nullopt rather than the unchanged path, so a caller cannot mistake the program folder
// for a derived one.
std::optional<std::string> replaceFirst(const std::string& path, std::string_view from,
                                        std::string_view to) {
  std::size_t at = path.find(from);
  if (at == std::string::npos) return std::nullopt;
  std::string out = path;
  out.replace(at, from.size(), to);
  return out;
}

// Deletes the old copy twice with a second's pause after each, the way the agent core's own
// tools may still hold it open for a moment; failures do not matter, the copy replaces it.
void clearOldCopy(const std::string& transactionID, const std::string& path) {
  (void)fsutil::DeletePath(transactionID, path);
  platform::Sleep(seconds(1));
  (void)fsutil::DeletePath(transactionID, path);
  platform::Sleep(seconds(1));
}

// Puts the backup copy in place of `target`: the new bytes reach the disk under a sibling name
// first, so after any crash the file is either whole or as it was.
Error restoreFromBackup(const std::string& backup, const std::string& target) {
  // The backup is read in full before the target is touched, so a missing or unreadable copy
  // leaves the target as it was.
  Result<std::string> bytes = platform::ReadWholeFile(backup);
  if (!bytes.ok()) return bytes.error();
  return fsutil::WriteFileAtomic(target, *bytes, 0666);
}

}  // namespace

std::optional<ConfigFolders> DeriveConfigFolders(const std::string& programFolder) {
  std::optional<std::string> config = replaceFirst(programFolder, "tarvex", "config");
  std::optional<std::string> backup = replaceFirst(programFolder, "tarvex", "config_bkp");
  if (!config || !backup) return std::nullopt;
  return ConfigFolders{*config, *backup};
}

bool IsValidCoreConfig(const std::string& path) {
  CoreConfig c;
  // A missing or malformed file is simply invalid here: the backup skips it, and the final check
  // tries to restore it.
  if (Error e = json::ReadFile(&c, path); e) return false;
  return !c.EndpointID.empty() && !c.AgentServiceURL.empty() &&
         !c.HeartbeatServiceSecureURL.empty() && !c.HeartbeatServiceURL.empty();
}

Result<bool> IsValidPluginConfig(const std::string& path) {
  AgentPluginConfig c;
  if (Error e = json::ReadFile(&c, path); e) return e;
  // Four entries pass, three do not. Too few gives false, not an error, and the backup relies on
  // the difference: false ends it quietly, an error fails it.
  return c.PluginsLocation.size() > 3;
}

Error createBackupOfConfigFolder(const std::string& transactionID) {
  std::optional<ConfigFolders> folders =
      DeriveConfigFolders(config::GetRunSettings().ProgramFolder);
  if (!folders) return Error();
  (void)fsutil::MakeDirectory(folders->backup);

  const std::string core = join(folders->config, kCoreConfigFile);
  if (IsValidCoreConfig(core)) {
    const std::string copy = join(folders->backup, kCoreConfigFile);
    // Reached only once the source has proved valid; otherwise an older good copy would be deleted
    // with nothing to replace it.
    clearOldCopy(transactionID, copy);
    if (Error e = fsutil::CopyFile(transactionID, core, copy); e) return e;
  }

  const std::string plugin = join(folders->config, kPluginConfigFile);
  Result<bool> valid = IsValidPluginConfig(plugin);
  if (!valid.ok()) return valid.error();
  if (!*valid) return Error();
  const std::string copy = join(folders->backup, kPluginConfigFile);
  clearOldCopy(transactionID, copy);
  return fsutil::CopyFile(transactionID, plugin, copy);
}

void finalRestoreCheck(const std::string& transactionID) {
  std::optional<ConfigFolders> folders =
      DeriveConfigFolders(config::GetRunSettings().ProgramFolder);
  if (!folders) return;
  platform::Sleep(seconds(2));

  bool restored = false;
  const std::string core = join(folders->config, kCoreConfigFile);
  if (!IsValidCoreConfig(core)) {
    (void)restoreFromBackup(join(folders->backup, kCoreConfigFile), core);
    // Set whatever the restore returned, so a file without a backup copy still leads to the
    // restart below.
    restored = true;
  }
  const std::string plugin = join(folders->config, kPluginConfigFile);
  // A decode error and too few plug-ins lead to the same restore; `*valid` is read only after ok()
  // has held.
  if (Result<bool> valid = IsValidPluginConfig(plugin); !valid.ok() || !*valid) {
    (void)restoreFromBackup(join(folders->backup, kPluginConfigFile), plugin);
    restored = true;
  }
  platform::Sleep(seconds(2));

  if (restored) {
    (void)fsutil::DeletePath(transactionID, folders->backup);
    platform::Sleep(seconds(2));
    (void)fsutil::DeletePath(transactionID, folders->backup);
    // Runs after both files have been handled, so one restart covers both.
    stopStartCoreServices();
  }
  (void)fsutil::DeletePath(transactionID, folders->backup);
}

void FinalRestoreCheckOnce::operator()() noexcept {
  if (checked_) return;
  // Set before the work starts, so a check that throws halfway still counts as done.
  checked_ = true;
  try {
    finalRestoreCheck(transactionID_);
  } catch (...) {
    log::Get().Error(transactionID_, "TXFinalRestoreCheckError",
                     "Final restore check failed, Error: %v, trace : %v",
                     errors::CurrentFaultValue(), errors::CurrentStackText());
  }
}

void stopStartCoreServices() {
  const std::vector<std::string> names = config::DefaultServiceNames();
  for (const std::string& name : names) {
    Result<control::ServiceManager> manager = control::NewServiceManager(name);
    if (!manager.ok()) continue;
    for (int attempt = 0; attempt < 3; ++attempt) {
      Result<bool> stop = control::StopService(*manager);
      if (!stop.ok()) {
        // Only a failed request waits before the next attempt; one that succeeded but left the
        // service running is repeated at once.
        platform::Sleep(seconds(2));
        continue;
      }
      Result<bool> stopped = control::IsServiceStopped(*manager);
      if (stopped.ok() && *stopped) break;
    }
    (void)control::ReleaseService(*manager);
  }
  // A service still running after its three attempts does not hold up the start pass.
  platform::Sleep(seconds(2));
  for (const std::string& name : names) {
    Result<control::ServiceManager> manager = control::NewServiceManager(name);
    if (!manager.ok()) continue;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (Error e = control::StartService(*manager); e) {
        platform::Sleep(seconds(2));
        continue;
      }
      Result<bool> running = control::IsServiceRunning(*manager);
      if (running.ok() && *running) break;
    }
    (void)control::ReleaseService(*manager);
  }
}

}  // namespace tarvex::app
