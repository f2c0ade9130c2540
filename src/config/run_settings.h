#pragma once

// The settings a run takes from its command line at start-up and hands to the code that acts on
// the agent. Filled once on the main thread before any package work; read-only after that.

#include <string>

namespace tarvex::config {

struct RunSettings {
  // The agent core's service; its manager service is this name followed by "Manager".
  std::string CoreServiceName = "Quillstream";
};

// The run's settings, holding the defaults until start-up changes them.
RunSettings& GetRunSettings();

// Tests: back to the defaults.
void ResetRunSettingsForTesting();

}  // namespace tarvex::config
