#include "authoring/findings.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tarvex::authoring {

const char* SeverityName(Severity severity) {
  return severity == Severity::kError ? "error" : "warning";
}

std::string FormatFinding(const Finding& finding) {
  return std::string(SeverityName(finding.severity)) + ": " + finding.location + ": " +
         finding.message;
}

std::string FindingsJSON(const std::vector<Finding>& findings) {
  // In the order a reader expects them: what, where, why.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Finding& f : findings) {
    out.push_back(
        {{"severity", SeverityName(f.severity)}, {"location", f.location}, {"message", f.message}});
  }
  // Manifests may hold any bytes; a replacement character is better than no report at all.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool HasErrors(const std::vector<Finding>& findings) {
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.severity == Severity::kError; });
}

}  // namespace tarvex::authoring
