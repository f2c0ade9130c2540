#pragma once

// What the package check reports. One finding per problem, printed one per line as
//
//   <severity>: <location>: <message>
//
// Severity "error": the installer would refuse or fail the package, or would do something its
// author cannot have meant (an operation it skips as unknown). "warning": the package installs,
// but a part of it is ignored or easy to misread. The location names the archive entry (the
// package file itself for problems of the whole archive), followed for the manifest by a path in
// it written with the manifest's own keys, like "manifest.json: operations[3].installationPath".

#include <string>
#include <vector>

namespace tarvex::authoring {

enum class Severity { kError, kWarning };

struct Finding {
  Severity severity = Severity::kError;
  std::string location;
  std::string message;
};

// "error" or "warning".
const char* SeverityName(Severity severity);

// The line of one finding, without a line break.
std::string FormatFinding(const Finding& finding);

// The findings as a JSON array of {"severity", "location", "message"} objects, in order, with a
// final line break.
std::string FindingsJSON(const std::vector<Finding>& findings);

bool HasErrors(const std::vector<Finding>& findings);

}  // namespace tarvex::authoring
