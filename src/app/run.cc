#include "app/run.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/cli.h"
#include "app/core_config.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "config/config.h"
#include "config/run_settings.h"
#include "config/service_init.h"
#include "control/instance_mutex.h"
#include "fsutil/clean.h"
#include "log/log.h"
#include "net/key_manager.h"
#include "platform/own_scope.h"
#include "run/package_run.h"
#include "store/status_store.h"

namespace tarvex::app {

namespace {

int exitCode = 0;

constexpr char kMutexName[] = "Global\\tarvexmutex";
constexpr std::chrono::milliseconds kMutexWait(1200000);
constexpr char kServiceName[] = "platform-tarvex";
constexpr char kPrivilege[] = "SeDebugPrivilege";
constexpr char kBaseFolder[] = "../";
constexpr char kStartupTransaction[] = "single-ton instance";

// Nothing on a console sees this program; the few start-up messages before its log exists go to
// standard output all the same, for whoever starts it by hand.
template <class... A>
void print(std::string_view format, const A&... a) {
  std::string line = Format(format, a...);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Result<std::string> programFolder(const std::string& argument0) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(config::FolderOf(argument0), ec);
  if (ec) return Error(Format("getwd: %s", ec.message()));
  std::string out = absolute.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void logOwnScope(log::Log& logger, const platform::OwnScopeOutcome& scope) {
  using Outcome = platform::OwnScopeOutcome;
  switch (scope.kind) {
    case Outcome::kNotInService:
      return;
    case Outcome::kAlreadyLeft:
      if (scope.error) {
        logger.Error(kStartupTransaction, "TXOwnScopeError",
                     "Re-run to leave the control group of service %s, but %v", scope.unit,
                     scope.error);
      } else {
        logger.Info(kStartupTransaction,
                    "Left the control group of service %s: running in a scope of its own, so a "
                    "stop of that service does not end the run",
                    scope.unit);
      }
      return;
    case Outcome::kNoSystemd:
      logger.Info(kStartupTransaction,
                  "In the control group of service %s, but no scope of its own can be made here "
                  "(systemd not running, or not root); going on in it",
                  scope.unit);
      return;
    case Outcome::kFailed:
      logger.Error(kStartupTransaction, "TXOwnScopeError",
                   "Could not leave the control group of service %s: %v; going on in it",
                   scope.unit, scope.error);
      return;
  }
}

}  // namespace

Seam<void()> SetUpKeyManager([] {});

tarvex::Error Run(const std::vector<std::string>& args) {
  // First of all: the program re-run in a scope of its own takes the lock and opens the log itself,
  // and nothing of this process may be half done when it is replaced.
  const platform::OwnScopeOutcome scope = platform::LeaveServiceGroup(args);

  config::RunSettings& settings = config::GetRunSettings();
  if (args.size() >= 5 && args[4].find("Quillstream") != std::string::npos) {
    settings.CoreServiceName = args[4];
  }
  if (args.size() > 5) settings.BaseURL = args[5];
  if (args.size() > 7) settings.SigningKey = args[7];
  if (args.size() > 8) settings.ProxySetting = args[8];
  if (args.size() > 6) settings.AgentVersion = args[6];

  SetUpKeyManager();

  const std::string argument0 = args.empty() ? "" : args[0];
  Result<std::string> folder = programFolder(argument0);
  if (!folder.ok()) {
    print("TXFilePathError: Retrieval of absolute file path failed for %s; Error: %v", argument0,
          folder.error());
    exitCode = 1;
    return Error();
  }
  settings.ProgramFolder = *folder;
  const std::string defaultLog = (std::filesystem::path(*folder) / "platform-tarvex.log").string();
  // An empty log argument means the default too: left to the logger, the name would follow the
  // executable's, "platform-tarvex.exe.log" on Windows, where nobody would look for it.
  const std::string logPath = args.size() < 3 || args[2].empty() ? defaultLog : args[2];

  log::Config logConfig;
  logConfig.FileName = logPath;
  logConfig.ServiceName = kServiceName;
  logConfig.Level = log::kInfo;
  logConfig.Dest = log::kFile;
  auto [logger, logErr] = log::Create(logConfig);
  if (logErr) {
    print("TXLoggerError: Logger initialization failed; Error %v", logErr);
    return logErr;
  }

  logOwnScope(*logger, scope);

  // An existing mutex is what a second instance expects to find: only the handle matters.
  auto mutex = control::CreateMutex(kMutexName).first;
  logger->Info(kStartupTransaction, "Created required mutex handle");
  (void)control::WaitForSingleObject(mutex, kMutexWait);
  logger->Info(kStartupTransaction, "Got the required mutex handle to proceed");
  ScopeExit releaseMutex([&mutex] {
    if (!mutex) return;
    control::ReleaseMutex(mutex);
    control::CloseHandle(mutex);
  });

  (void)control::EnableCurrentProcessPrivilege(kPrivilege);
  // The signing key and the proxy setting are secrets: the print masks them.
  print("TXInitialization: Starting Tarvex with args : %+v", MaskedArgs(args));

  config::GetServiceInit().SetupOsArgs(
      (std::filesystem::path(*folder) / "platform_tarvex_cfg.json").string(), defaultLog, args, 1,
      2);

  Result<store::InstallationStatus> pending = store::GetInstallationStatus();
  if (!pending.ok() || pending->Version.empty()) {
    logger->Error("main", "TXUpdateInstallStatusConnectionError",
                  "Error While Manifest Version, Error: %+v", pending.error());
    return pending.error();
  }
  const store::InstallationStatus installation = *pending;
  const std::string& txn = installation.TransactionID;
  logger->Info(txn, "Processing manifest version: %v, for messageID: %v", installation.Version,
               installation.MessageID);

  config::ConfigService& configService = config::GetConfigService();
  if (Error e = configService.InitConfig(txn); e) {
    print("%s: Config initialization failed; will use default configuration: %v",
          "TXConfigInitializationError", e);
  }
  const config::Config& cfg = configService.GetConfig();
  logConfig.MaxSize = cfg.MaxLogFileSize;
  logConfig.MaxBackups = cfg.OldLogFileToKeep;
  logConfig.Level = cfg.LogLevel;
  if (auto [updated, updateErr] = log::Update(logConfig); updateErr) {
    return Error(Format("TXLoggerError: Logger update failed; Error %v", updateErr));
  }

  net::cryptomgr::ReportPassphrase(txn, cfg.KeyManager);

  if (args.size() > 3) settings.EndpointID = args[3];
  settings.BackupSuffix = "." + installation.Version + ".BK";

  if (Error e = fsutil::ClearOldBackupFile(txn, installation.Version); e) {
    logger->Error(txn, "TXBackupError", "Error While Removing Old Backup Files, Error: %+v", e);
  }
  if (Error e = createBackupOfConfigFolder(txn); e) {
    logger->Error(txn, "TXBackupError", "Error While Backup Config Folder, Error: %+v", e);
  }
  // The check runs before the done message (a crash before it then leaves the installation
  // pending, and the next run checks again), or at the latest here on the way out, while the
  // mutex is still held (declared after its guard); once either way.
  FinalRestoreCheckOnce checkOnce(txn);
  Seam<void(const std::string&)>::Override checkBeforeDone(
      run::BeforeDoneMessage, [&checkOnce](const std::string&) { checkOnce(); });
  ScopeExit restoreCheck([&checkOnce] { checkOnce(); });

  Error err =
      run::ProcessPackage(installation.Version, installation.ManifestTypeVersion, txn, kBaseFolder);
  if (err) logger->Error(txn, "TXProcessPackageError", "Error Processing Package, Error: %+v", err);
  return err;
}

int ExitCode() { return exitCode; }

}  // namespace tarvex::app
