#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "base/format.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/service.h"

namespace tarvex::platform {

namespace {

constexpr std::string_view kUnitSuffix = ".service";
constexpr std::size_t kMaxUnitName = 255;

// The characters systemd allows in a unit name. Anything else (a glob, a slash that systemctl
// would turn into a mount unit) cannot name a service, so it is refused before systemctl sees it.
bool unitChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '-' || c == '_' || c == '.' || c == '@' || c == '\\';
}

Result<std::string> unitName(const std::string& name) {
  if (name.empty() || name.size() + kUnitSuffix.size() > kMaxUnitName) {
    return Error(std::string(kServiceNotInstalled));
  }
  for (char c : name) {
    if (!unitChar(c)) return Error(std::string(kServiceNotInstalled));
  }
  return name + std::string(kUnitSuffix);
}

struct ToolOutcome {
  ExitState state;
  std::string output;  // standard output and error together, in the order written

  // The first line of what the tool said, or how it ended when it said nothing.
  std::string why() const {
    std::string line = output.substr(0, output.find('\n'));
    return line.empty() ? state.String() : line;
  }
};

// Runs systemctl without a shell; "--" ends its options so a name is only ever a name.
Result<ToolOutcome> systemctl(std::vector<std::string> args, const std::string& unit) {
  args.push_back("--");
  args.push_back(unit);
  auto pipe = MakePipe(PipeDirection::kChildWrites, "systemctl output");
  if (!pipe.ok()) return pipe.error();
  SpawnOptions options;
  options.program = "systemctl";
  options.args = std::move(args);
  int errFd = ::dup(pipe->child.get());
  if (errFd < 0) return PathError("dup", "systemctl output", errno);
  options.stderrFd = Fd(errFd);
  options.stdoutFd = std::move(pipe->child);
  auto child = ChildProcess::Start(std::move(options));
  if (!child.ok()) return child.error();
  ToolOutcome outcome;
  char buf[4096];
  for (;;) {
    auto n = pipe->parent->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    outcome.output.append(buf, *n);
  }
  auto done = (*child)->Wait();
  if (!done.ok()) return done.error();
  outcome.state = **done;
  return outcome;
}

Error runAction(const char* verb, const std::string& name) {
  auto unit = unitName(name);
  if (!unit.ok()) return unit.error();
  auto outcome = systemctl({verb, "--no-block", "--no-ask-password"}, *unit);
  if (!outcome.ok()) return outcome.error();
  if (outcome->state.success()) return Error();
  return Error(Format("systemctl %s %s: %s", verb, *unit, outcome->why()));
}

}  // namespace

Result<ServiceState> QueryServiceState(const std::string& name) {
  auto unit = unitName(name);
  if (!unit.ok()) return unit.error();
  auto outcome = systemctl({"show", "--property=LoadState,ActiveState"}, *unit);
  if (!outcome.ok()) return outcome.error();
  if (!outcome->state.success()) {
    return Error(Format("systemctl show %s: %s", *unit, outcome->why()));
  }
  return ParseServiceShow(outcome->output);
}

Result<ServiceState> ParseServiceShow(std::string_view output) {
  std::map<std::string, std::string> props;
  std::size_t start = 0;
  const std::string text(output);
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  if (props["LoadState"] == "not-found") return Error(std::string(kServiceNotInstalled));
  // systemd's unit states onto the agent's: a unit reloading is still running, and a failed or
  // maintained one is as stopped as an inactive one.
  static const std::map<std::string, ServiceState, std::less<>> kStates = {
      {"active", ServiceState::kRunning},           {"reloading", ServiceState::kRunning},
      {"refreshing", ServiceState::kRunning},       {"activating", ServiceState::kStartPending},
      {"deactivating", ServiceState::kStopPending}, {"inactive", ServiceState::kStopped},
      {"failed", ServiceState::kStopped},           {"maintenance", ServiceState::kStopped},
  };
  auto it = kStates.find(props["ActiveState"]);
  if (it == kStates.end()) return Error(Format("unknown status %v", props["ActiveState"]));
  return it->second;
}

Error StartService(const std::string& name) { return runAction("start", name); }

Error SendServiceStop(const std::string& name) {
  // systemctl accepts a stop of a stopped unit; the agent's home system refuses the control, and
  // callers rely on the refusal.
  auto state = QueryServiceState(name);
  if (!state.ok()) return state.error();
  if (*state == ServiceState::kStopped) return Error(std::string(kServiceNotActive));
  return runAction("stop", name);
}

Error StopServiceWithControlTool(const std::string& name) { return runAction("stop", name); }

std::chrono::milliseconds ServiceStopTimeout() { return std::chrono::milliseconds(20000); }

}  // namespace tarvex::platform
