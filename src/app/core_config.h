#pragma once

// The agent core's two configuration files must survive every run: before the packages run, a
// valid copy of each goes into a "config_bkp" folder beside the agent's "config" folder; after the
// run, a file that is no longer valid is put back from that copy and the agent's default services
// are restarted so that they read it. The backup folder goes at the end of every run.
//
// Both folders are derived from the program folder (config::GetRunSettings().ProgramFolder) by
// replacing its first "tarvex" with "config" and "config_bkp". A program folder without "tarvex"
// has no such folders: then nothing is backed up, checked or removed, so the program's own folder
// can never be taken for the backup folder.
//
// Main thread only. Every wait goes through the clock seam.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarvex::app {

inline constexpr std::string_view kCoreConfigFile = "platform_agent_core_cfg.json";
inline constexpr std::string_view kPluginConfigFile = "platform_agent_plugin_cfg.json";

struct CoreProxySetting {
  std::string IP;
  std::int32_t Port = 0;
  std::string UserName;
  std::string Password;
  std::string Protocol;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("IP", "IP", s.IP);
    v("Port", "Port", s.Port);
    v("UserName", "UserName", s.UserName);
    v("Password", "Password", s.Password);
    v("Protocol", "Protocol", s.Protocol);
  }
};

struct VirtualHostDetails {
  std::string EndpointID;
  std::string IPAddress;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("EndpointID", "EndpointID", s.EndpointID);
    v("IPAddress", "IPAddress", s.IPAddress);
  }
};

struct VirtualHost {
  std::map<std::string, VirtualHostDetails> VirtualHostDetailsMap;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("VirtualHostDetailsMap", "VirtualHostDetailsMap", s.VirtualHostDetailsMap);
  }
};

struct SNMPDeviceDetails {
  std::string EndpointID;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("EndpointID", "EndpointID", s.EndpointID);
  }
};

struct SNMPDevices {
  std::map<std::string, SNMPDeviceDetails> SNMPDeviceDetailsMap;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("SNMPDeviceDetailsMap", "DeviceDetailsMap", s.SNMPDeviceDetailsMap);
  }
};

struct OtherFileLocation {
  std::string ScheduleConfig;
  std::string EventScheduleConfig;
  std::string ThirdPartyConfig;
  std::string GlobalManifest;
  std::string AgentPluginConfig;
  std::string AgentCoreStaticConfig;
  std::string Tarvex;
  std::string OfflineMessageDBName;
  std::string TempFolder;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("ScheduleConfig", "ScheduleConfig", s.ScheduleConfig);
    v("EventScheduleConfig", "EventScheduleConfig", s.EventScheduleConfig);
    v("ThirdPartyConfig", "ThirdPartyConfig", s.ThirdPartyConfig);
    v("GlobalManifest", "GlobalManifest", s.GlobalManifest);
    v("AgentPluginConfig", "AgentPluginConfig", s.AgentPluginConfig);
    v("AgentCoreStaticConfig", "AgentCoreStaticConfig", s.AgentCoreStaticConfig);
    v("Tarvex", "Tarvex", s.Tarvex);
    v("OfflineMessageDBName", "OfflineMessageDBName", s.OfflineMessageDBName);
    v("TempFolder", "TempFolder", s.TempFolder);
  }
};

// The agent core's configuration, decoded only to judge whether the file is usable.
struct CoreConfig {
  std::string HeartbeatServiceURL;
  std::string HeartbeatServiceSecureURL;
  std::string AgentServiceURL;
  std::string EndpointID;
  CoreProxySetting ProxySetting;
  std::string RegistrationToken;
  std::string RegistrationHash;
  std::map<std::string, VirtualHost> VirtualHosts;
  app::SNMPDevices SNMPDevices;
  std::string UninstallFlag;
  std::string SelfID;
  app::OtherFileLocation OtherFileLocation;
  std::string PrivateKey;
  std::string AgentInstallationMode;
  std::string DCRegID;
  std::string HeartbeatBrokerPath;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("HeartbeatServiceURL", "HeartbeatServiceURL", s.HeartbeatServiceURL);
    v("HeartbeatServiceSecureURL", "HeartbeatServiceSecureURL", s.HeartbeatServiceSecureURL);
    v("AgentServiceURL", "AgentServiceURL", s.AgentServiceURL);
    v("EndpointID", "EndpointID", s.EndpointID);
    v("ProxySetting", "ProxySetting", s.ProxySetting);
    v("RegistrationToken", "RegistrationToken", s.RegistrationToken);
    v("RegistrationHash", "RegistrationHash", s.RegistrationHash);
    v("VirtualHosts", "VirtualHosts", s.VirtualHosts);
    v("SNMPDevices", "SNMPDevices", s.SNMPDevices);
    v("UninstallFlag", "UninstallFlag", s.UninstallFlag);
    v("SelfID", "SelfID", s.SelfID);
    v("OtherFileLocation", "OtherFileLocation", s.OtherFileLocation);
    v("PrivateKey", "PrivateKey", s.PrivateKey);
    v("AgentInstallationMode", "AgentInstallationMode", s.AgentInstallationMode);
    v("DCRegID", "DCRegID", s.DCRegID);
    v("HeartbeatBrokerPath", "HeartbeatBrokerPath", s.HeartbeatBrokerPath);
  }
};

struct PluginInfo {
  std::string Path;
  std::string Type;
  bool Active = false;
  std::int32_t PluginExecutionTimeoutInSeconds = 0;
  std::int32_t ParallelExecutionsCount = 0;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Path", "Path", s.Path);
    v("Type", "Type", s.Type);
    v("Active", "Active", s.Active);
    v("PluginExecutionTimeoutInSeconds", "PluginExecutionTimeoutInSeconds",
      s.PluginExecutionTimeoutInSeconds);
    v("ParallelExecutionsCount", "ParallelExecutionsCount", s.ParallelExecutionsCount);
  }
};

struct PluginPath {
  std::string Shutdown;
  std::string Hello;
  std::string Data;
  std::string Registration;
  std::string Heartbeat;
  std::string Configuration;
  std::string WebFunction;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Shutdown", "Shutdown", s.Shutdown);
    v("Hello", "Hello", s.Hello);
    v("Data", "Data", s.Data);
    v("Registration", "Registration", s.Registration);
    v("Heartbeat", "Heartbeat", s.Heartbeat);
    v("Configuration", "Configuration", s.Configuration);
    v("WebFunction", "webFunction", s.WebFunction);
  }
};

// The agent core's plug-in configuration, decoded only to judge whether the file is usable.
struct AgentPluginConfig {
  std::int32_t PluginHealthCheckIntervalInSeconds = 0;
  std::int32_t PluginRestartRetries = 0;
  std::int32_t PluginRetryIntervalInSeconds = 0;
  std::int32_t ExecuteOnStartupRetryIntervalSec = 0;
  std::int32_t ExecuteOnStartupRetryCount = 0;
  std::int32_t DefaultPluginExecutionTimeoutInSeconds = 0;
  std::int32_t ServerAcceptRetryCount = 0;
  std::int32_t AcceptWaitTimeInSeconds = 0;
  std::map<std::string, PluginInfo> PluginsLocation;
  app::PluginPath PluginPath;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("PluginHealthCheckIntervalInSeconds", "PluginHealthCheckIntervalInSeconds",
      s.PluginHealthCheckIntervalInSeconds);
    v("PluginRestartRetries", "PluginRestartRetries", s.PluginRestartRetries);
    v("PluginRetryIntervalInSeconds", "PluginRetryIntervalInSeconds",
      s.PluginRetryIntervalInSeconds);
    v("ExecuteOnStartupRetryIntervalSec", "ExecuteOnStartupRetryIntervalSec",
      s.ExecuteOnStartupRetryIntervalSec);
    v("ExecuteOnStartupRetryCount", "ExecuteOnStartupRetryCount", s.ExecuteOnStartupRetryCount);
    v("DefaultPluginExecutionTimeoutInSeconds", "DefaultPluginExecutionTimeoutInSeconds",
      s.DefaultPluginExecutionTimeoutInSeconds);
    v("ServerAcceptRetryCount", "ServerAcceptRetryCount", s.ServerAcceptRetryCount);
    v("AcceptWaitTimeInSeconds", "AcceptWaitTimeInSeconds", s.AcceptWaitTimeInSeconds);
    v("PluginsLocation", "PluginsLocation", s.PluginsLocation);
    v("PluginPath", "PluginPath", s.PluginPath);
  }
};

// The agent's configuration folder and its backup folder for `programFolder`; nothing when the
// path holds no "tarvex".
struct ConfigFolders {
  std::string config;
  std::string backup;
};
std::optional<ConfigFolders> DeriveConfigFolders(const std::string& programFolder);

// Valid: decodes, and EndpointID, AgentServiceURL, HeartbeatServiceSecureURL and
// HeartbeatServiceURL are all non-empty.
bool IsValidCoreConfig(const std::string& path);
// Valid: decodes, and lists more than 3 plug-ins. The decode error, when it does not decode.
Result<bool> IsValidPluginConfig(const std::string& path);

// Copies each valid configuration file into the backup folder (an invalid core configuration is
// left out; an older copy of it stays). Fails when the plug-in configuration cannot be read or a
// copy fails; a failed core copy leaves the plug-in configuration without a backup.
Error createBackupOfConfigFolder(const std::string& transactionID);

// Puts back every configuration file that is no longer valid from its backup copy (the file is
// replaced whole, crash-safely; a missing copy is ignored), restarts the default services when
// anything needed putting back, and removes the backup folder.
void finalRestoreCheck(const std::string& transactionID);

// finalRestoreCheck as the end of a run reaches it: first in the done-message step, then once more
// on the way out, of which only the first call checks. A fault thrown inside the check (an
// exception) is logged with the code TXFinalRestoreCheckError and settled here, so that what comes
// after it, the done message above all, still happens; the check then counts as done, since
// whatever it managed before the fault it would only repeat. Main thread only.
class FinalRestoreCheckOnce {
 public:
  explicit FinalRestoreCheckOnce(std::string transactionID)
      : transactionID_(std::move(transactionID)) {}
  void operator()() noexcept;

 private:
  std::string transactionID_;
  bool checked_ = false;
};

// Stops the manager and core services, then starts them, each up to 3 attempts; services that
// cannot be opened are skipped. Reports nothing.
void stopStartCoreServices();

}  // namespace tarvex::app
