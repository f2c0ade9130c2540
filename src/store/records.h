#pragma once

// The records shared with the agent core: the installation, its packages, the profile outcomes and
// this program's own status row (all four stored in the status database), and the package
// manifest read from every package archive. Plain values; copies are passed around.
//
// Stored records name their table, their primary key fields and any fields that have no column;
// every other field is a column whose name follows ColumnName. Nothing else ever names a table or
// a column, so no SQL identifier can come from data.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "fsutil/os_info.h"

namespace tarvex::store {

// The column name of a field: lower case, words joined by "_", a run of capitals counting as one
// word ("MessageID" -> message_id, "AvailableURLs" -> available_urls).
std::string ColumnName(std::string_view fieldName);

// A status text. Reading it from the database turns a missing value into "FAILURE".
class Status {
 public:
  Status() = default;
  Status(std::string value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Status(const char* value) : value_(value) {}             // NOLINT(google-explicit-constructor)

  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  operator std::string_view() const { return value_; }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Status& a, std::string_view b) { return a.value_ == b; }
  friend bool operator==(const Status& a, const char* b) { return a.value_ == b; }
  friend bool operator==(const Status& a, const Status& b) { return a.value_ == b.value_; }

 private:
  std::string value_;
};

void TarvexFormat(std::string& out, const Status& s, Verb verb);
Error TarvexFromJson(const nlohmann::json& j, Status& s);
nlohmann::json TarvexToJson(const Status& s);

// Values a package's execute actions hand to later operations, kept with the package's status.
// Either absent (nothing was ever set) or a map, possibly empty; the database keeps the
// difference because an absent map is never written over a stored one.
class InstallVariables {
 public:
  using Map = std::map<std::string, std::string>;

  InstallVariables() = default;
  explicit InstallVariables(Map values) : values_(std::move(values)) {}

  bool present() const { return values_.has_value(); }
  // The entries; empty when absent.
  const Map& values() const;
  // The entries for changing; makes the map present.
  Map& mutable_values();
  void Set(const std::string& key, std::string value) { mutable_values()[key] = std::move(value); }

  friend bool operator==(const InstallVariables& a, const InstallVariables& b) {
    return a.values_ == b.values_;
  }

 private:
  std::optional<Map> values_;
};

void TarvexFormat(std::string& out, const InstallVariables& v, Verb verb);
Error TarvexFromJson(const nlohmann::json& j, InstallVariables& v);
nlohmann::json TarvexToJson(const InstallVariables& v);

using Originator = std::string;

// Status values in use.
inline constexpr std::string_view kStatusInProgress = "INPROGRESS";
inline constexpr std::string_view kStatusDownloadSuccess = "DOWNLOAD_SUCCESS";
inline constexpr std::string_view kStatusInstallSuccess = "INSTALL_SUCCESS";
inline constexpr std::string_view kStatusUninstallSuccess = "UNINSTALL_SUCCESS";
inline constexpr std::string_view kStatusInstallFailure = "INSTALL_FAILURE";
inline constexpr std::string_view kStatusUninstallFailure = "UNINSTALL_FAILURE";
inline constexpr std::string_view kStatusRestoreFailure = "RESTORE_FAILURE";
inline constexpr std::string_view kStatusInvalid = "INVALID";
inline constexpr std::string_view kStatusFailure = "FAILURE";
inline constexpr std::string_view kStatusSuccess = "SUCCESS";

// Package types and operations the run tells apart.
inline constexpr std::string_view kTypeVendor = "package-vendor";
inline constexpr std::string_view kTypeLRP = "LRP";
inline constexpr std::string_view kTypeSRP = "SRP";
inline constexpr std::string_view kOperationInstall = "install";
inline constexpr std::string_view kOperationUninstall = "uninstall";
inline constexpr std::string_view kOperationReinstall = "reinstall";
inline constexpr std::string_view kOperationDownload = "Download";

// One package of an installation.
struct PackageInstallationStatus {
  static constexpr std::string_view kTable = "package_installation_statuses";
  static constexpr std::array<std::string_view, 2> kPrimaryKey{"ManifestVersion", "Name"};
  static constexpr std::array<std::string_view, 0> kNotStored{};

  std::string ManifestVersion;
  std::string Name;
  std::string Type;
  store::Status Status;
  bool SkipRestart = false;
  std::string Version;
  std::string ErrorCode;
  std::string SubErrorCode;
  std::string StackTrace;
  store::InstallVariables InstallationVariables;
  Time TimestampUTC;
  std::string InstallerPath;
  std::string SourceURL;
  std::string AvailableURLs;
  std::string Operation;
  std::int64_t DownloadRetryCount = 0;
  std::string ChecksumType;
  std::string ChecksumValue;
  std::string InstallerLogs;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("ManifestVersion", "manifestversion", s.ManifestVersion);
    v("Name", "name", s.Name);
    v("Type", "type", s.Type);
    v("Status", "status", s.Status);
    v("SkipRestart", "skipRestart", s.SkipRestart);
    v("Version", "version", s.Version);
    v("ErrorCode", "errorCode", s.ErrorCode);
    v("SubErrorCode", "subErrorCode", s.SubErrorCode);
    v("StackTrace", "stackTrace", s.StackTrace);
    v("InstallationVariables", "installationVariables", s.InstallationVariables);
    v("TimestampUTC", "timestampUTC", s.TimestampUTC);
    v("InstallerPath", "installerPath", s.InstallerPath);
    v("SourceURL", "sourceURL", s.SourceURL);
    v("AvailableURLs", "availableURLs", s.AvailableURLs);
    v("Operation", "operation", s.Operation);
    v("DownloadRetryCount", "downloadRetryCount", s.DownloadRetryCount);
    v("ChecksumType", "checksumType", s.ChecksumType);
    v("ChecksumValue", "checksumValue", s.ChecksumValue);
    v("InstallerLogs", "installerLogs", s.InstallerLogs);
  }
};

// One installation (a manifest version).
struct InstallationStatus {
  static constexpr std::string_view kTable = "installation_statuses";
  static constexpr std::array<std::string_view, 1> kPrimaryKey{"Version"};
  // The packages are the package rows of this version, not a column.
  static constexpr std::array<std::string_view, 1> kNotStored{"PackageStatus"};

  std::string Version;
  store::Status Status;
  std::string ErrorCode;
  std::string SubErrorCode;
  std::string StatusMessage;
  std::string MessageID;
  store::Originator Originator;
  std::vector<PackageInstallationStatus> PackageStatus;
  Time AgentTimestampUTC;
  std::int64_t InstallRetryCount = 0;
  std::string TransactionID;
  bool ForceUpdate = false;
  std::string ManifestTypeVersion;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Version", "version", s.Version);
    v("Status", "status", s.Status);
    v("ErrorCode", "errorCode", s.ErrorCode);
    v("SubErrorCode", "subErrorCode", s.SubErrorCode);
    v("StatusMessage", "statusMessage", s.StatusMessage);
    v("MessageID", "messageID", s.MessageID);
    v("Originator", "originator", s.Originator);
    v("PackageStatus", "packageStatus", s.PackageStatus);
    v("AgentTimestampUTC", "agentTimestampUTC", s.AgentTimestampUTC);
    v("InstallRetryCount", "installRetryCount", s.InstallRetryCount);
    v("TransactionID", "transactionID", s.TransactionID);
    v("ForceUpdate", "forceUpdate", s.ForceUpdate);
    v("ManifestTypeVersion", "manifestTypeVersion", s.ManifestTypeVersion);
  }
};

// The outcome of one configuration profile in one installation.
struct ProfileInstallationStatuses {
  static constexpr std::string_view kTable = "profile_installation_statuses";
  static constexpr std::array<std::string_view, 2> kPrimaryKey{"ManifestVersion", "ProfileID"};
  // Only orders profiles in memory.
  static constexpr std::array<std::string_view, 1> kNotStored{"ModifiedTime"};

  std::string ManifestVersion;
  std::string ProfileID;
  std::string ProfileDetails;
  std::string Status;
  std::string ErrorCode;
  std::string SubErrorCode;
  std::string StackTrace;
  Time TimestampUTC;
  std::string Operation;
  Time ModifiedTime;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("ManifestVersion", "manifestVersion", s.ManifestVersion);
    v("ProfileID", "profileID", s.ProfileID);
    v("ProfileDetails", "profileDetails", s.ProfileDetails);
    v("Status", "status", s.Status);
    v("ErrorCode", "errorCode", s.ErrorCode);
    v("SubErrorCode", "subErrorCode", s.SubErrorCode);
    v("StackTrace", "stackTrace", s.StackTrace);
    v("TimestampUTC", "timestampUTC", s.TimestampUTC);
    v("Operation", "operation", s.Operation);
    v("ModifiedTime", "modifiedTime", s.ModifiedTime);
  }
};

// This program's own status row, read by the agent core.
struct TarvexStatus {
  static constexpr std::string_view kTable = "tarvex_statuses";
  static constexpr std::array<std::string_view, 1> kPrimaryKey{"ApplicationName"};
  static constexpr std::array<std::string_view, 0> kNotStored{};

  std::string ApplicationName;
  std::int64_t InProgress = 0;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("ApplicationName", "appname", s.ApplicationName);
    v("InProgress", "inprogress", s.InProgress);
  }
};

inline constexpr std::string_view kTarvexApplicationName = "Tarvex";
inline constexpr std::int64_t kInProgressCoreFile = 2;
inline constexpr std::int64_t kInProgressComplete = 1;

// An operating system as manifests name it: the same record the system describes itself with.
using OS = fsutil::OSInfo;

struct WebFunction {
  std::string Name;
  std::string Provider;
  std::string ValueAs;
  std::string EnvironmentVariable;
  std::string InstallationPath;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Name", "Name", s.Name);
    v("Provider", "Provider", s.Provider);
    v("ValueAs", "ValueAs", s.ValueAs);
    v("EnvironmentVariable", "EnvironmentVariable", s.EnvironmentVariable);
    v("InstallationPath", "InstallationPath", s.InstallationPath);
  }
};

// One step of a manifest.
struct Operation {
  std::string Type;
  bool BaseService = false;
  std::string Action;
  std::string Name;
  std::string NewFileName;
  bool AssertSrcFileExist = false;
  bool RestoreOnFailure = false;
  std::string InstallationPath;
  std::string EnvironmentVariable;
  std::string FileHash;
  std::string URL;
  std::vector<std::string> Arguments;
  bool ReadResult = false;
  std::string Input;
  std::string FileHashType;
  std::int64_t FileExecutionTimeoutinSeconds = 0;
  bool IntegrityCheckIgnore = false;
  std::vector<OS> UnsupportedOS;
  std::vector<OS> SupportedOnlyForOS;
  std::string TamoBrokerPath;
  store::WebFunction WebFunction;
  std::map<std::string, std::string> TemplateFields;
  std::string LogFile;
  std::int64_t LogMaxSize = 0;
  bool LogReadFromTail = false;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Type", "type", s.Type);
    v("BaseService", "baseService", s.BaseService);
    v("Action", "action", s.Action);
    v("Name", "name", s.Name);
    v("NewFileName", "newFileName", s.NewFileName);
    v("AssertSrcFileExist", "assertSrcFileExist", s.AssertSrcFileExist);
    v("RestoreOnFailure", "restoreOnFailure", s.RestoreOnFailure);
    v("InstallationPath", "installationPath", s.InstallationPath);
    // The manifests in the field spell this key with "inv"; "environmentVariable" must not match.
    v("EnvironmentVariable", "invironmentVariable", s.EnvironmentVariable);
    v("FileHash", "fileHash", s.FileHash);
    v("URL", "url", s.URL);
    v("Arguments", "arguments", s.Arguments);
    v("ReadResult", "readResult", s.ReadResult);
    v("Input", "input", s.Input);
    v("FileHashType", "fileHashType", s.FileHashType);
    v("FileExecutionTimeoutinSeconds", "fileExecutionTimeoutinSeconds",
      s.FileExecutionTimeoutinSeconds);
    v("IntegrityCheckIgnore", "integrityCheckIgnore", s.IntegrityCheckIgnore);
    v("UnsupportedOS", "unsupportedOS", s.UnsupportedOS);
    v("SupportedOnlyForOS", "supportedOnlyForOS", s.SupportedOnlyForOS);
    v("TamoBrokerPath", "tamoBrokerPath", s.TamoBrokerPath);
    v("WebFunction", "webFunction", s.WebFunction);
    v("TemplateFields", "templateFields", s.TemplateFields);
    v("LogFile", "logFile", s.LogFile);
    v("LogMaxSize", "logMaxSize", s.LogMaxSize);
    v("LogReadFromTail", "logReadFromTail", s.LogReadFromTail);
  }
};

// The file "manifest.json" at the top of a package archive. Read only.
struct PackageManifest {
  std::string ManifestVersion;
  std::string Name;
  std::string Type;
  std::string Version;
  std::string MinimumAgentVersion;
  std::vector<store::Operation> Operations;
  std::vector<store::Operation> UninstallOperations;
  std::vector<OS> UnsupportedOS;
  std::vector<std::string> Arch;
  std::vector<std::string> Backup;
  bool StallInstallation = false;
  bool SkipRestart = false;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("ManifestVersion", "manifest_version", s.ManifestVersion);
    v("Name", "name", s.Name);
    v("Type", "type", s.Type);
    v("Version", "version", s.Version);
    v("MinimumAgentVersion", "minimumAgentVersion", s.MinimumAgentVersion);
    v("Operations", "operations", s.Operations);
    v("UninstallOperations", "uninstallOperations", s.UninstallOperations);
    v("UnsupportedOS", "unsupportedOS", s.UnsupportedOS);
    v("Arch", "supportedArch", s.Arch);
    v("Backup", "backup", s.Backup);
    v("StallInstallation", "stallInstallation", s.StallInstallation);
    v("SkipRestart", "skipRestart", s.SkipRestart);
  }
};

}  // namespace tarvex::store
