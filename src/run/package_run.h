#pragma once

// The package run: applies one pending installation. It loads the installation's package rows,
// takes the agent down, applies the packages group by group (stop-required "LRP"/"SRP" first,
// then the ordinary ones, then the "package-vendor" ones with the agent running again), applies
// the configuration profiles in profile mode, and on every way out once the agent was touched
// marks the run complete, brings the agent back up and tells the agent core that it has finished.
//
// Package outcomes travel through the status rows only: a failed package is logged here and the
// run goes on with the next one. Everything runs on the calling (main) thread, except the
// signal-ignoring task the run starts.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "log/log.h"
#include "pipe/protocol.h"
#include "profiles/installer.h"
#include "store/records.h"

namespace tarvex::run {

using Records = std::vector<store::PackageInstallationStatus>;

// Applies one package; the default is `handle`.
using Handler = std::function<Error(const std::string& transactionID, const std::string& baseFolder,
                                    const store::PackageInstallationStatus& record)>;

inline constexpr std::string_view kInstallerPipeName = "\\\\.\\pipe\\installerpipe";
inline constexpr std::chrono::seconds kPipeConnectTimeout(60);
// The copy of the previous program left by an update of the program itself.
inline constexpr std::string_view kOldProgramBackup = "platform-tarvex_bkp.exe";
inline constexpr std::string_view kProfileModeVersion = "v2";
inline constexpr int kStartAttempts = 5;

// The record a plug-in names itself by towards the agent core; printed in the install log line.
struct PluginInfo {
  std::string Name;
  std::string Type;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Name", "Name", s.Name);
    v("Type", "Type", s.Type);
  }
};

// The whole run for the installation `manifestVersion`. Returns the error that ended it early
// (rows not loadable, agent not stoppable, "ErrQuitInstallation", a failed group outside profile
// mode); an unexpected fault anywhere is logged and ends the run without error. Once the rows are
// loaded the end-of-run steps always run, in this order: (when the vendor step started the agent)
// stop the default services and end the plug-ins again, then startQuillstream, then the done
// message.
Error ProcessPackage(const std::string& manifestVersion, const std::string& manifestTypeVersion,
                     const std::string& transactionID, const std::string& baseFolder);

// Applies one package: extracts its archive next to itself (the archive path without its
// extension), hands the extracted "manifest.json" to the manifest service and returns what the
// service returns. An archive that cannot be extracted, or a missing manifest, fails the package
// here: its row gets "INSTALL_FAILURE" ("UNINSTALL_FAILURE" for an uninstall) with the error. An
// extract folder inside the agent's tree (`baseFolder`, fsutil::RemovableExtractFolder) is
// removed afterwards on every way out, a refused archive included.
Error handle(const std::string& transactionID, const std::string& baseFolder,
             const store::PackageInstallationStatus& record);

// Applies `records` in order with `handler` (`handle` when empty). A failed package is logged and
// the next one follows; only "ErrQuitInstallation" stops the loop and is returned.
extern Seam<Error(const Records& records, const std::string& transactionID,
                  const std::string& baseFolder, const Handler& handler)>
    InstallPackages;

// Logs and applies the group with the default handler; nothing to do for an empty group.
Error handleStopRequiredPackages(const Records& records, const std::string& transactionID,
                                 const std::string& baseFolder);

// Applies a group and, in profile mode, the installation's profiles. In profile mode a failed
// group is only logged, so the profiles still follow; a failure to read or apply the profiles is
// returned.
Error handleAuditDiffAndProfiles(const std::string& manifestVersion,
                                 const std::string& transactionID, const std::string& baseFolder,
                                 bool profileMode, const Records& records);

// "Stop" or "Start" on the agent's manager service, then its core service, through the service
// operator. A stop that fails leaves the core service alone. Returns the last service's failure.
extern Seam<Error(const std::string& transactionID, const std::string& baseFolder,
                  const std::string& action)>
    ManageDefaultServices;

// The end-of-run completion: logs `fault` when an unexpected fault ended the run (it is then
// settled), marks the own status row complete and starts the default services, up to
// kStartAttempts times.
void startQuillstream(const std::string& transactionID, std::exception_ptr fault = nullptr);

// Runs first in the done-message step. Once the agent core hears that the installation is done it
// does not start the program again for it, so whatever must hold after a crash (the check of the
// core's configuration files) belongs here rather than after the message. No-op by default.
extern Seam<void(const std::string& transactionID)> BeforeDoneMessage;

// Connects to the agent core's installer pipe; the client stays open until the process ends.
extern Seam<Result<std::shared_ptr<pipe::Client>>()> DialInstallerPipe;

// Sends the done message over `client` and logs its outcome; never fails the run.
extern Seam<void(pipe::Client& client, log::Log& logger, const std::string& name,
                 const std::string& type, const std::string& transactionID)>
    SendDoneMessage;

void sendMessage(const std::string& name, const std::string& type, const std::string& transactionID,
                 log::Log& logger, pipe::Client& client);

// The profile installer of the installation.
extern Seam<std::unique_ptr<profiles::ProfileInstaller>(
    const std::string& manifestVersion, const std::string& baseFolder, const Records& records)>
    NewProfileInstaller;

// Ends the agent's plug-ins (control::TerminatePlugins).
extern Seam<Error(const std::vector<std::string>& names, const std::string& transactionID)>
    TerminatePlugins;

// Starts the background task that keeps process signals from ending the run.
extern Seam<void(const std::string& transactionID)> StartSignalTask;

}  // namespace tarvex::run
