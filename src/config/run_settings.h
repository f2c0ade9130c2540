#pragma once

// The settings a run takes from its command line at start-up and hands to the code that acts on
// the agent. Filled once on the main thread before any package work; read-only after that.

#include <string>
#include <vector>

namespace tarvex::config {

struct RunSettings {
  // The absolute folder the program was started from (its own folder inside the agent tree).
  std::string ProgramFolder;
  // The agent core's service; its manager service is this name followed by "Manager".
  std::string CoreServiceName = "Quillstream";
  // What downloads and web-function requests identify the agent by and are addressed to.
  std::string EndpointID;
  std::string BaseURL;
  std::string AgentVersion;
  // The agent's private key as PEM text, for request signing. A secret: never logged or printed.
  std::string SigningKey;
  // Base64 of the JSON proxy setting. May carry credentials: never logged or printed.
  std::string ProxySetting;
  // Appended to backed-up files: "." + the installation's version + ".BK" once it is known.
  std::string BackupSuffix = ".BK";
};

// The default services in the order they are handled: the agent core's manager, then the core.
std::vector<std::string> DefaultServiceNames();

// The run's settings, holding the defaults until start-up changes them.
RunSettings& GetRunSettings();

// Tests: back to the defaults.
void ResetRunSettingsForTesting();

}  // namespace tarvex::config
