/*
 * Keeps the run's settings in one process-wide object, built on first use; a reset assigns
 * defaults, so references stay valid.
 */
#include "config/run_settings.h"

namespace tarvex::config {

RunSettings& GetRunSettings() {
  static RunSettings settings;
  return settings;
}

std::vector<std::string> DefaultServiceNames() {
  const std::string& core = GetRunSettings().CoreServiceName;
  return {core + "Manager", core};
}

void ResetRunSettingsForTesting() { GetRunSettings() = RunSettings(); }

}  // namespace tarvex::config
