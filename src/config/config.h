#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "config/client_config.h"
#include "log/log.h"

namespace tarvex::config {

// The merge-mode slot of the configuration file. It holds nothing: the key must be absent or
// null, and any other value makes the whole file unreadable.
struct MergeModeSlot {};
tarvex::Error TarvexFromJson(const nlohmann::json& j, MergeModeSlot& slot);
nlohmann::json TarvexToJson(const MergeModeSlot& slot);
void TarvexFormat(std::string& out, const MergeModeSlot& slot, Verb verb);

// Secret bytes, written in the file as Base64 text; never printed (a non-empty value shows as
// "******").
struct Secret {
  std::string bytes;
};
tarvex::Error TarvexFromJson(const nlohmann::json& j, Secret& secret);
nlohmann::json TarvexToJson(const Secret& secret);
void TarvexFormat(std::string& out, const Secret& secret, Verb verb);

// The key manager's settings: the passphrase that protects the agent's private key, a setting of
// the installation ("KeyManager": {"Password": "<Base64>"}). Empty means no passphrase, and keys
// then fail to decrypt.
struct KeyManagerConfig {
  Secret Password;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Password", "Password", s.Password);
  }
};

// The program configuration. Every field has a default; the file decodes over a copy of them.
struct Config {
  log::LogLevel LogLevel = log::kInfo;
  int MaxLogFileSize = 10;
  int OldLogFileToKeep = 5;
  std::string LogFileLocation;
  MergeModeSlot Mode;
  std::string Action;
  std::vector<std::string> CoreFileList{"agentcore", "platform_agent_core_cfg",
                                        "platform_agent_schedule_cfg"};
  std::int64_t ServiceOpPauseTimeSeconds = 30;
  ClientConfig Download = DefaultDownload();
  int FileExecutionTimeoutInSeconds = 600;
  std::string WebFunctionURL = "%s/webFunctions/endpoints/%s/providers/%s/functions/%s";
  bool AllowMissingPathOnRemove = true;
  bool ConsiderRestoreOnFailure = false;
  std::vector<std::string> AgentPluginList;
  KeyManagerConfig KeyManager;

  static ClientConfig DefaultDownload();

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("LogLevel", "LogLevel", s.LogLevel);
    v("MaxLogFileSize", "MaxLogFileSize", s.MaxLogFileSize);
    v("OldLogFileToKeep", "OldLogFileToKeep", s.OldLogFileToKeep);
    v("LogFileLocation", "LogFileLocation", s.LogFileLocation);
    v("Mode", "Mode", s.Mode);
    v("Action", "Action", s.Action);
    v("CoreFileList", "CoreFileList", s.CoreFileList);
    v("ServiceOpPauseTimeSeconds", "ServiceOpPauseTimeSeconds", s.ServiceOpPauseTimeSeconds);
    v("Download", "Download", s.Download);
    v("FileExecutionTimeoutInSeconds", "FileExecutionTimeoutInSeconds",
      s.FileExecutionTimeoutInSeconds);
    v("WebFunctionURL", "WebFunctionURL", s.WebFunctionURL);
    v("AllowMissingPathOnRemove", "AllowMissingPathOnRemove", s.AllowMissingPathOnRemove);
    v("ConsiderRestoreOnFailure", "ConsiderRestoreOnFailure", s.ConsiderRestoreOnFailure);
    v("AgentPluginList", "AgentPluginList", s.AgentPluginList);
    v("KeyManager", "KeyManager", s.KeyManager);
  }
};

// Reads the configuration file named by the path resolver.
class ConfigDal {
 public:
  virtual ~ConfigDal() = default;
  // Always returns a usable configuration: the file's, or the defaults with the read error.
  virtual std::pair<Config, tarvex::Error> GetConfig(const std::string& transactionID) = 0;
};

class ConfigService {
 public:
  virtual ~ConfigService() = default;
  // Loads the configuration once per process; later calls read nothing. A failed load still
  // leaves the defaults loaded (and is reported once, by the call that read the file).
  virtual tarvex::Error InitConfig(const std::string& transactionID) = 0;
  // The loaded configuration, or the defaults before the first InitConfig (code may run before
  // start-up finished, and tests). Read-only after start-up.
  virtual const Config& GetConfig() = 0;
};

// A configuration service on the process-wide slot, the logger and the file reader.
ConfigService& GetConfigService();

// Shorthand for GetConfigService().GetConfig().
const Config& Current();

// Tests: forget the loaded configuration.
void ResetForTesting();
// Tests: load `config` as if it had been read from the file.
void SetForTesting(const Config& config);

}  // namespace tarvex::config
