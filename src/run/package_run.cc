/*
 * Applies one pending installation from start to finish. ProcessPackage loads the rows, sorts them
 * into three groups and passes them to applyGroups, which stops the agent and sends each group
 * through InstallPackages to `handle`, where an archive is extracted and its manifest processed.
 * Steps that must happen however the run ends are collected in EndOfRun while the run proceeds,
 * and run latest first. Errors are returned as values; exceptions are caught in ProcessPackage and
 * carried through the end-of-run steps. Calls between the stages go through the seams defined
 * here, so a replaced seam takes effect everywhere.
 */
#include "run/package_run.h"

#include <filesystem>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "config/config.h"
#include "config/run_settings.h"
#include "control/process_control.h"
#include "errors/stack_text.h"
#include "fsutil/archive.h"
#include "fsutil/file_utils.h"
#include "errors/fault.h"
#include "manifest/service.h"
#include "operators/operator.h"
#include "pipe/installer_pipe.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/named_objects.h"
#include "store/status_store.h"

namespace tarvex::run {

namespace {

constexpr char kStop[] = "Stop";
constexpr char kStart[] = "Start";

// The extension of an archive path: what the extract folder leaves off its path.
std::string extensionOf(const std::string& path) {
  // For "x/pkg.zip" the extract folder is "x/pkg", which leaves ".zip". A path without an
  // extension is its own extract folder and gives an empty string.
  return path.substr(fsutil::ExtractFolderOf(path).size());
}

// A failed deletion is only logged, so it never changes the outcome of the package.
void removeExtractFolder(const std::string& transactionID, const std::string& folder) {
  if (Error e = fsutil::DeletePath(transactionID, folder); e) {
    log::Get().Error(transactionID, "TXFailedToDeleteUnzipFolderError",
                     "%s : failed to delete %s folder;error %v", "TXFailedToDeleteUnzipFolderError",
                     folder, e);
  }
}

// An extract folder that outlived its package was left by a run cut short between the package's
// final status and the removal that follows it; nothing of this run has been extracted yet. Only
// folders the run itself would remove (beside an archive with an extension, inside the agent's
// tree) are touched.
void removeLeftExtractFolders(const std::string& manifestVersion, const std::string& transactionID,
                              const std::string& baseFolder) {
  // Asks for all packages, not just those to install, because the package that left a folder
  // behind may already have its final status.
  Result<Records> all = store::GetAllPackages(manifestVersion, transactionID);
  if (!all.ok()) {
    log::Get().Error(transactionID, "TXReadRecordsError",
                     "Could not read the packages to remove the extract folders left by an "
                     "earlier run. Err: %v",
                     all.error());
    // Without the rows there is nothing to look for; the run itself goes on.
    return;
  }
  for (const store::PackageInstallationStatus& record : *all) {
    // Without an extension the folder path equals the archive path, and removing it would delete
    // the archive.
    if (extensionOf(record.InstallerPath).empty()) continue;
    const std::string folder = fsutil::ExtractFolderOf(record.InstallerPath);
    if (!fsutil::RemovableExtractFolder(folder, baseFolder)) continue;
    Result<std::string> kind = fsutil::GetFileType(folder);
    // Usually there is no such folder: a path that is missing, or is not a directory, is passed
    // over.
    if (!kind.ok() || *kind != fsutil::kDirectory) continue;
    log::Get().Info(transactionID, "Removing %s left by an earlier run", folder);
    removeExtractFolder(transactionID, folder);
  }
}

// Records the failure in the package's row and hands `err` back, so callers can return the call
// directly. A failed status update is dropped so that it cannot replace the error that matters.
Error failPackage(const std::string& transactionID, const store::PackageInstallationStatus& record,
                  Error err) {
  std::string_view status = record.Operation == store::kOperationUninstall
                                ? store::kStatusUninstallFailure
                                : store::kStatusInstallFailure;
  (void)store::UpdatePackageStatus(transactionID, record, err.message(), std::string(status));
  return err;
}

// The done message: two tries to reach the agent core, 2 s before each.
void sendDone(const std::string& transactionID) {
  BeforeDoneMessage(transactionID);
  platform::Sleep(std::chrono::seconds(2));
  Result<std::shared_ptr<pipe::Client>> client = DialInstallerPipe();
  if (!client.ok()) {
    platform::Sleep(std::chrono::seconds(2));
    client = DialInstallerPipe();
  }
  // If the second try fails as well, the step ends without a message; the run's result is not
  // affected.
  if (!client.ok() || *client == nullptr) return;
  sendMessage("", "", transactionID, log::Get(), **client);
  log::Get().Info(transactionID, "done sent to agent core %v", platform::Now());
}

// The steps that end a run, run in reverse order of arrangement on every way out.
class EndOfRun {
 public:
  explicit EndOfRun(std::string transactionID) : transactionID_(std::move(transactionID)) {}

  // Steps run after the function that arranged them has returned, so they must capture what they
  // need by value.
  void Arrange(std::function<void()> step) { steps_.push_back({std::move(step), false}); }
  // startQuillstream settles whatever fault is under way when its turn comes.
  void ArrangeStartQuillstream() { steps_.push_back({nullptr, true}); }

  // Runs every step, the latest first. A step that faults does not keep the others from running;
  // its fault is under way for the steps after it. Returns the fault nothing settled.
  std::exception_ptr Run(std::exception_ptr fault) {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      try {
        if (it->startQuillstream) {
          // Leaves `fault` empty before the call. If startQuillstream itself throws, the catch
          // below stores that as a new fault for the steps that follow.
          std::exception_ptr settled = std::exchange(fault, nullptr);
          startQuillstream(transactionID_, settled);
        } else {
          it->step();
        }
      } catch (...) {
        // The earliest unsettled fault wins; one raised while another is under way is dropped.
        if (!fault) fault = std::current_exception();
      }
    }
    // A second Run would find no steps and just return the fault it was given.
    steps_.clear();
    return fault;
  }

 private:
  // `step` is empty when the flag is set, so the flag has to be tested before `step` is called.
  struct Step {
    std::function<void()> step;
    bool startQuillstream;
  };
  std::string transactionID_;
  std::vector<Step> steps_;
};

struct Groups {
  Records stopRequired;
  Records ordinary;
  Records vendor;
};

// Splits the rows by type and keeps their order within each group. Any type other than LRP, SRP or
// vendor, unknown ones included, counts as ordinary.
Groups formGroups(const Records& records) {
  Groups g;
  for (const auto& r : records) {
    if (r.Type == store::kTypeLRP || r.Type == store::kTypeSRP) {
      g.stopRequired.push_back(r);
    } else if (r.Type == store::kTypeVendor) {
      g.vendor.push_back(r);
    } else {
      g.ordinary.push_back(r);
    }
  }
  return g;
}

// Steps 7 to 15 of a run, with the end-of-run steps the vendor step adds.
Error applyGroups(const std::string& manifestVersion, const std::string& manifestTypeVersion,
                  const std::string& transactionID, const std::string& baseFolder,
                  const Groups& groups, EndOfRun& endOfRun) {
  // If the agent cannot be stopped, no package is touched. The end-of-run steps are already
  // arranged by then, so the services are started again even on this return.
  if (Error e = ManageDefaultServices(transactionID, baseFolder, kStop); e) return e;
  const std::vector<std::string> plugins = config::GetConfigService().GetConfig().AgentPluginList;
  (void)TerminatePlugins(plugins, transactionID);

  if (!groups.stopRequired.empty()) {
    // Failed packages do not end the run here: InstallPackages returns an error only for
    // "ErrQuitInstallation".
    if (Error e = handleStopRequiredPackages(groups.stopRequired, transactionID, baseFolder); e) {
      return e;
    }
  }
  // Letter case does not matter, so "V2" selects profile mode too.
  const bool profileMode = EqualFoldAscii(manifestTypeVersion, kProfileModeVersion);
  if (profileMode || !groups.ordinary.empty()) {
    // Reached in profile mode even with no ordinary packages, because the same call applies the
    // profiles.
    if (Error e = handleAuditDiffAndProfiles(manifestVersion, transactionID, baseFolder,
                                             profileMode, groups.ordinary);
        e) {
      return e;
    }
  }
  if (profileMode || !groups.vendor.empty()) {
    (void)ManageDefaultServices(transactionID, baseFolder, kStart);
    platform::Sleep(std::chrono::seconds(2));
    // These two steps are arranged after the done message and startQuillstream, so they run before
    // them. Between themselves the order is reversed as well: the services stop first, then the
    // plug-ins end, and only then does startQuillstream start the services afresh.
    endOfRun.Arrange([plugins, transactionID] { (void)TerminatePlugins(plugins, transactionID); });
    endOfRun.Arrange([transactionID, baseFolder] {
      (void)ManageDefaultServices(transactionID, baseFolder, kStop);
    });
  }
  if (!groups.vendor.empty()) {
    if (Error e = handleStopRequiredPackages(groups.vendor, transactionID, baseFolder); e) {
      return e;
    }
  }
  if (profileMode) {
    // A second pass over the profiles, now that the vendor packages are in. The empty record list
    // makes the call skip package installation.
    if (Error e =
            handleAuditDiffAndProfiles(manifestVersion, transactionID, baseFolder, true, Records());
        e) {
      return e;
    }
  }
  return Error();
}

// The last resort for a fault that no end-of-run step settled; ProcessPackage then reports no
// error.
void logGuard(const std::string& transactionID, const std::exception_ptr& fault) {
  log::Get().Error(transactionID, "TXProcessProfileError",
                   "panic occured while proceesing packages panic : %v, trace : %v",
                   errors::FaultValue(fault), errors::CurrentStackText());
}

Error installPackages(const Records& records, const std::string& transactionID,
                      const std::string& baseFolder, const Handler& handler) {
  log::Log& log = log::Get();
  for (const auto& record : records) {
    log.Info(transactionID, "Installing package new installer %+v",
             PluginInfo{record.Name, record.Type});
    // An empty handler selects `handle`; handleStopRequiredPackages relies on this.
    Error err = handler ? handler(transactionID, baseFolder, record)
                        : handle(transactionID, baseFolder, record);
    if (!err) continue;
    // Recognised by its exact text, so an error that merely contains or wraps it counts as an
    // ordinary package failure and the loop goes on.
    if (err.message() == manifest::kErrQuitInstallation) {
      log.Error(transactionID, manifest::kErrQuitInstallation, "%v : Stopping TX", record.Name);
      return err;
    }
    log.Error(transactionID, "TXPackageInstallError", "%v : Package installation failed, Error: %v",
              record.Name, err);
  }
  return Error();
}

// `last` is overwritten on each turn. On "Start" every service is tried, so if the first fails and
// the second starts, the result is no error. On "Stop" the loop breaks at the first failure, which
// is therefore the one returned.
Error manageDefaultServices(const std::string& transactionID, const std::string& baseFolder,
                            const std::string& action) {
  log::Log& log = log::Get();
  Error last;
  for (const std::string& service : config::DefaultServiceNames()) {
    log.Info(transactionID, "DefaultServices : Performing %s operation on Service %s", action,
             service);
    store::Operation operation;
    operation.Type = "Service";
    operation.Action = action;
    operation.Name = service;
    // A blank record, since these operations belong to no package.
    store::PackageInstallationStatus record;
    auto op = operators::NewOperator("1.0", "Service", operation, "", record);
    last = op->Process(transactionID, baseFolder).second;
    if (!last) continue;
    if (action == kStop) {
      log.Info(transactionID, "Failed to stop service: %s. Aborting..", service);
      break;
    }
    log.Error(transactionID, "TXDefaultServicesError",
              "%s : Error in restoring service %s to %s, %+v", "TXDefaultServicesError", service,
              action, last);
  }
  // Adds the prefix to the text and passes the operator's error along as the cause.
  if (last) return Error(Format("%s : %v", "TXDefaultServicesError", last), last);
  return Error();
}

Result<std::shared_ptr<pipe::Client>> dialInstallerPipe() {
  Result<std::unique_ptr<pipe::ProtocolClient>> client = pipe::ConnectInstallerPipe();
  if (!client) return client.error();
  // The connection arrives with a single owner; the seam's type wants a shared one of the base
  // class.
  return std::shared_ptr<pipe::Client>(std::move(*client));
}

void sendDoneMessage(pipe::Client& client, log::Log& logger, const std::string& name,
                     const std::string& type, const std::string& transactionID) {
  pipe::SendDone(client, logger, name, type, transactionID);
}

}  // namespace

// The functions above are private to this file; callers use these seams, which start out with them
// as defaults. Calling a private function directly would bypass an override.
Seam<Error(const Records&, const std::string&, const std::string&, const Handler&)> InstallPackages(
    installPackages);
Seam<Error(const std::string&, const std::string&, const std::string&)> ManageDefaultServices(
    manageDefaultServices);
Seam<void(const std::string&)> BeforeDoneMessage([](const std::string&) {});
Seam<Result<std::shared_ptr<pipe::Client>>()> DialInstallerPipe(dialInstallerPipe);
Seam<void(pipe::Client&, log::Log&, const std::string&, const std::string&, const std::string&)>
    SendDoneMessage(sendDoneMessage);
Seam<std::unique_ptr<profiles::ProfileInstaller>(const std::string&, const std::string&,
                                                 const Records&)>
    NewProfileInstaller(profiles::NewProfileInstaller);
Seam<Error(const std::vector<std::string>&, const std::string&)> TerminatePlugins(
    control::TerminatePlugins);
Seam<void(const std::string&)> StartSignalTask(store::StartIgnoreSignals);

Error ProcessPackage(const std::string& manifestVersion, const std::string& manifestTypeVersion,
                     const std::string& transactionID, const std::string& baseFolder) {
  // Declared outside the try block so that the steps can still run after an exception has been
  // caught.
  EndOfRun endOfRun(transactionID);
  Error result;
  std::exception_ptr fault;
  try {
    StartSignalTask(transactionID);

    std::string oldProgram =
        (std::filesystem::path(baseFolder) / "tarvex" / kOldProgramBackup).string();
    // The old program's copy is no longer needed; failing to delete it is logged and does not hold
    // up the installation.
    if (Error e = fsutil::DeletePath(transactionID, oldProgram); e) {
      log::Get().Error(transactionID, "TXOldTXDeleteFileError",
                       "Failed to delete old tarvex file. %+v", e);
    }

    Result<Records> records = store::GetPackagesToInstall(manifestVersion, transactionID);
    // Nothing has been arranged or stopped yet, so this return neither restarts services nor sends
    // a done message.
    if (!records.ok()) return records.error();
    Groups groups = formGroups(*records);
    // Has to come before the first extraction, or it could remove folders this run is using.
    removeLeftExtractFolders(manifestVersion, transactionID, baseFolder);

    // Arranged first and so run last: the done message goes out after startQuillstream has
    // finished. Both are in place before applyGroups first tries to stop the agent, so no way out
    // of it can skip them.
    endOfRun.Arrange([transactionID] { sendDone(transactionID); });
    endOfRun.ArrangeStartQuillstream();
    result = applyGroups(manifestVersion, manifestTypeVersion, transactionID, baseFolder, groups,
                         endOfRun);
  } catch (...) {
    fault = std::current_exception();
  }
  // Before the end-of-run steps were arranged nothing settles a fault but the guard below.
  fault = endOfRun.Run(fault);
  if (fault) {
    logGuard(transactionID, fault);
    // `result` is not used here: a fault may have come after it was set, in an end-of-run step.
    return Error();
  }
  return result;
}

Error handle(const std::string& transactionID, const std::string& baseFolder,
             const store::PackageInstallationStatus& record) {
  log::Get().Info(transactionID, "Processing package: %s", record.InstallerPath);
  const std::string& archive = record.InstallerPath;
  const std::string extension = extensionOf(archive);
  const std::string folder = fsutil::ExtractFolderOf(archive);

  const bool removable = fsutil::RemovableExtractFolder(folder, baseFolder);
  // Must be read before Unzip, which creates the folder and would make this true in every case.
  const bool existed = fsutil::PathExists(folder);
  if (Error e = fsutil::Unzip(transactionID, archive, folder); e) {
    // A refused archive leaves the folder the extraction created (empty, since every entry is
    // checked before anything is written). A folder that was there before is not this package's
    // to remove when its archive never opened.
    if (removable && !existed) removeExtractFolder(transactionID, folder);
    return failPackage(
        transactionID, record,
        Error(Format("%s : failed to unzip %s; error %+v", "TXFailedToUnzipError", archive, e)));
  }
  // The extract folder goes when `handle` returns, whatever it returns.
  ScopeExit removal([&] {
    // Captures by reference, which works because `folder` and `removable` are declared earlier and
    // so outlive the guard. The guard is set up only after a successful extraction; the failure
    // branch above does its own removal under a stricter condition.
    if (removable) removeExtractFolder(transactionID, folder);
  });

  const std::string manifestPath =
      (std::filesystem::path(folder) / manifest::kManifestFileName).string();
  // Checked here so that a missing manifest fails the package with its own message, naming the
  // folder and the archive's extension.
  if (Result<platform::FileStat> st = platform::Stat(manifestPath); !st.ok()) {
    return failPackage(transactionID, record,
                       Error(Format("%s | %s |%s : %s file not found under %s : Error : %v for "
                                    "ext: %s",
                                    "FileSystem", "FileNotFound", "TXManifestFileNotFoundError",
                                    manifest::kManifestFileName, folder, st.error(), extension)));
  }
  // Process finishes before the guard removes the folder, so the extracted files are there for as
  // long as the service works.
  return manifest::NewService(std::string(manifest::kManifestFileName), folder, record)
      ->Process(transactionID, baseFolder);
}

Error handleStopRequiredPackages(const Records& records, const std::string& transactionID,
                                 const std::string& baseFolder) {
  // Returns before the log line, so an empty group leaves no trace in the log.
  if (records.empty()) return Error();
  log::Get().Info(transactionID, "Stopping tamo non-vendor services: %v for records %+v",
                  config::GetRunSettings().CoreServiceName, records);
  return InstallPackages(records, transactionID, baseFolder, Handler());
}

Error handleAuditDiffAndProfiles(const std::string& manifestVersion,
                                 const std::string& transactionID, const std::string& baseFolder,
                                 bool profileMode, const Records& records) {
  log::Log& log = log::Get();
  if (!records.empty()) {
    if (Error e = handleStopRequiredPackages(records, transactionID, baseFolder); e) {
      // Outside profile mode a group's error ends the run. In profile mode even
      // "ErrQuitInstallation" is only logged here, and the profiles are still applied.
      if (!profileMode) return e;
      log.Error(transactionID, "TXProcessProfileError",
                "handle Stop Required Packages failed , Error: %+v", e);
    }
  }
  if (!profileMode) return Error();

  // Read after the group has been applied, not together with the other rows at the start of the
  // run.
  Result<Records> packages = store::GetProfilePackages(manifestVersion, transactionID);
  if (!packages.ok()) {
    log.Error(transactionID, "TXProcessProfileError", "fail to fetch profile packages, Err %+v",
              packages.error());
    return packages.error();
  }
  // Profiles always resolve against the agent root as the program sees it.
  auto installer = NewProfileInstaller(manifestVersion, "../", *packages);
  if (Error e = installer->ProcessProfile(transactionID); e) {
    // The returned error has the longer text and keeps the installer's error as its cause.
    Error err(Format("Error Processing Profile, Error: %+v", e), e);
    log.Error(transactionID, "TXProcessProfileError", "%+v", err);
    return err;
  }
  return Error();
}

void startQuillstream(const std::string& transactionID, std::exception_ptr fault) {
  log::Log& log = log::Get();
  if (fault) {
    log.Error(transactionID, "TXProcessPackageError",
              "%s : Recovered Error : %v - Stack Trace : %v", "TXProcessPackageError",
              errors::FaultValue(fault), errors::CurrentStackText());
  }
  // Done once and before any start attempt, so the run counts as complete even if the services
  // never come up.
  store::MarkComplete(transactionID);
  // Attempts follow each other without a pause, and the first success ends the loop. After the
  // fifth failure the function returns normally, with the failures in the log only.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    Error e = ManageDefaultServices(transactionID, "../", kStart);
    if (!e) return;
    log.Error(transactionID, "TXManageDefaultServiceError", "Error in starting tamo services: %v ",
              e);
  }
}

void sendMessage(const std::string& name, const std::string& type, const std::string& transactionID,
                 log::Log& logger, pipe::Client& client) {
  // The seam takes the client first, unlike this function, where it comes last.
  SendDoneMessage(client, logger, name, type, transactionID);
}

}  // namespace tarvex::run
