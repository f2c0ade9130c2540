#include "config/run_settings.h"

namespace tarvex::config {

RunSettings& GetRunSettings() {
  static RunSettings settings;
  return settings;
}

void ResetRunSettingsForTesting() { GetRunSettings() = RunSettings(); }

}  // namespace tarvex::config
