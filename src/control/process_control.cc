/*
 * Ends processes by image name and signals the agent core through a named event. Both ways of
 * ending processes share one pass over a process snapshot and differ in whether the children go
 * too. The kill by name then runs the legacy agent's tool, whose folder is derived from a
 * replaceable path lookup. Ending plug-ins fires the stopping event first and goes on even if that
 * fails.
 */
#include "control/process_control.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "control/service_manager.h"
#include "log/log.h"
#include "platform/legacy_agent.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/service.h"

namespace tarvex::control {

namespace {

// Every process matching `name`, ended with or without its children; failures are skipped.
Error terminateMatching(const std::vector<std::string>& names, bool withChildren) {
  // Taken once, so a process that starts after this point is not seen.
  auto snapshot = platform::SnapshotProcesses();
  if (!snapshot.ok()) return snapshot.error();
  for (const platform::ProcessEntry& process : *snapshot) {
    // One pass over the processes with all names tested on each, so a process that matches several
    // names is still ended once.
    bool wanted = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return ImageNameMatches(name, process.imageName);
    });
    if (wanted) (void)platform::TerminateProcess(process, withChildren);
  }
  return Error();
}

// Waits for a tool whose outcome nobody looks at.
void runAndWait(const std::string& program) {
  platform::SpawnOptions options;
  options.program = program;
  auto child = platform::ChildProcess::Start(std::move(options));
  if (child.ok()) (void)(*child)->Wait();
}

}  // namespace

bool ImageNameMatches(const std::string& wanted, const std::string& imageName) {
  const std::string name = AsciiLower(imageName);
  std::string trimmed = name;
  // The first ".exe" goes wherever it stands: "a.exe.b.exe" is trimmed to "a.b.exe", not to
  // "a.exe.b".
  if (std::size_t at = trimmed.find(".exe"); at != std::string::npos) trimmed.erase(at, 4);
  const std::string w = AsciiLower(wanted);
  // The wanted name is never trimmed, so "tool.exe" does not match an image called "tool".
  return w == name || w == trimmed;
}

// A failed process listing is ignored here, so the legacy tool still gets its turn.
void KillProcessByName(const std::string& name) {
  (void)terminateMatching({name}, true);
  // The legacy agent's tool sits in its folder; without a folder there is no tool to run (the
  // path would be a bare "\KORVKill.exe").
  const std::string folder = KORVADDirLocation();
  if (!folder.empty()) runAndWait(folder + "\\KORVKill.exe");
}

void StopServiceByCMD(const std::string& name) { (void)service_system::StopWithControlTool(name); }

Seam<std::string()> GetKORVADInstallationPath(platform::LegacyAgentInstallationPath);

std::string KORVADDirLocation() {
  const std::string path = GetKORVADInstallationPath();
  if (path.empty()) return {};
  // Upper case comes before the search, so the folder is found however the path spells it.
  const std::string text = AsciiUpper(path);
  const std::string from = "\\KORVAD\\";
  std::string out;
  std::size_t start = 0;
  // Each search resumes after the matched trailing backslash, which therefore cannot open the next
  // match.
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos;
       start = at + from.size()) {
    out.append(text, start, at - start);
    out += "\\KORVAD";
  }
  out.append(text, start);
  return out;
}

Error TerminatePlugins(const std::vector<std::string>& names, const std::string& transactionID) {
  // Stands before the event, so an empty list leaves it unset and logs nothing.
  if (names.empty()) return Error();
  if (Error err = FireGlobalEvent(std::string(kStoppingEventName), transactionID)) {
    // FireGlobalEvent has already logged the step that failed, so one failure leaves two error
    // lines.
    log::Get().Error(transactionID, "ErrFailedToFireGlobalEvent",
                     "Failed to fire global event %s. Error: %+v", kStoppingEventName,
                     err.message());
  }
  return terminateMatching(names, false);
}

Error FireGlobalEvent(const std::string& name, const std::string& transactionID) {
  log::Get().Info(transactionID, "Signaling %s Global event", name);
  auto event = platform::NamedEvent::Open(name);
  if (!event.ok()) {
    log::Get().Error(transactionID, "ErrFailedToOpenNamedEvent",
                     "Failed to open Global event %s. Error: %+v", name, event.error().message());
    return event.error();
  }
  if (Error err = (*event)->Set()) {
    log::Get().Error(transactionID, "ErrFailedToSetNamedEvent",
                     "Failed to set Global event %s. Error: %+v", name, err.message());
    return err;
  }
  log::Get().Info(transactionID, "Successfully signaled %s Global event", name);
  return Error();
}

}  // namespace tarvex::control
