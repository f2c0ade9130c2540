#include "testing/fake_systemctl.h"

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "platform/env.h"
#ifdef _WIN32
#include "control/service_manager.h"
#include "platform/service.h"
#include "testing/run_program.h"
#endif

namespace tarvex::testing {

namespace {

constexpr const char* kScript = R"sh(#!/bin/sh
here=${0%/*}
printf '%s\n' "$*" >> "$here/calls"
verb=
unit=
dashes=
for arg in "$@"; do
  if [ -n "$dashes" ]; then unit=$arg; continue; fi
  case $arg in
    --) dashes=1 ;;
    -*) ;;
    *) if [ -z "$verb" ]; then verb=$arg; else unit=$arg; fi ;;
  esac
done
state="$here/units/$unit"
# A hook asked to run before the first call of this verb on this unit, run once.
if [ -n "$unit" ] && [ -f "$state.hook.$verb" ]; then
  mv "$state.hook.$verb" "$state.hook.$verb.running" && sh "$state.hook.$verb.running"
  rm -f "$state.hook.$verb.running"
fi
# The first state of queue $1 (kept when it is the last), or $2 without a queue.
next() {
  if [ -s "$1" ]; then
    head -n 1 "$1"
    if [ "$(wc -l < "$1")" -gt 1 ]; then sed -i 1d "$1"; fi
  else
    echo "$2"
  fi
}
case $verb in
  show)
    # A slow stop under way: "deactivating" for as many more queries as are left, then stopped.
    if [ -s "$state.pending" ]; then
      read -r left < "$state.pending"
      if [ "$left" -gt 0 ]; then
        echo $((left - 1)) > "$state.pending"
      else
        rm -f "$state.pending"
        echo inactive > "$state"
      fi
    fi
    if [ -f "$state" ]; then
      echo "LoadState=loaded"
      read -r active < "$state"
      echo "ActiveState=$active"
    else
      echo "LoadState=not-found"
      echo "ActiveState=inactive"
    fi ;;
  start|stop)
    if [ ! -f "$state" ]; then echo "Failed to $verb $unit: Unit $unit not found." >&2; exit 5; fi
    if [ "$verb" = stop ] && [ -s "$state.slow" ]; then
      # A stop asked again while the first is under way joins it.
      if [ ! -s "$state.pending" ]; then
        echo deactivating > "$state"
        cp "$state.slow" "$state.pending"
      fi
      exit 0
    fi
    rm -f "$state.pending"
    if [ "$verb" = start ]; then fallback=active; else fallback=inactive; fi
    next "$state.on$verb" "$fallback" > "$state.new" && mv "$state.new" "$state" ;;
  *) echo "Unknown command verb $verb." >&2; exit 1 ;;
esac
)sh";

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + "\n";
  return out;
}

std::string firstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

#ifdef _WIN32

// The script's state machine in C++, over the same files, behind the control module's seams.
struct ScriptedSystemctl::Overrides {
  explicit Overrides(std::filesystem::path dir) : dir(std::move(dir)) {}

  std::filesystem::path unit(const std::string& service) const {
    return dir / "units" / (service + ".service");
  }
  std::string at(const std::string& service, const std::string& suffix) const {
    return unit(service).string() + suffix;
  }
  static bool exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  }

  // Records the call and runs a hook set for this verb and service.
  void begin(const std::string& verb, const std::string& service) const {
    std::ofstream(dir / "calls", std::ios::binary | std::ios::app)
        << verb << " " << service << ".service\n";
    const std::filesystem::path hook = at(service, ".hook." + verb);
    if (!exists(hook)) return;
    const std::filesystem::path running = at(service, ".hook." + verb + ".running");
    std::error_code ec;
    std::filesystem::rename(hook, running, ec);
    if (ec) return;
    (void)RunProgram("cmd", std::vector<std::string>{"/c", firstLine(running)}, dir);
    std::filesystem::remove(running, ec);
  }

  // The first state of a queue (kept when it is the last), or `fallback` without a queue.
  std::string next(const std::filesystem::path& queue, const std::string& fallback) const {
    std::vector<std::string> states;
    {
      std::ifstream in(queue);
      for (std::string line; std::getline(in, line);) states.push_back(line);
    }
    if (states.empty()) return fallback;
    if (states.size() > 1) {
      writeFile(queue, lines(std::vector<std::string>(states.begin() + 1, states.end())));
    }
    return states.front();
  }

  Result<platform::ServiceState> query(const std::string& service) const {
    begin("show", service);
    const std::filesystem::path pending = at(service, ".pending");
    if (exists(pending)) {
      const int left = std::stoi(firstLine(pending));
      if (left > 0) {
        writeFile(pending, std::to_string(left - 1) + "\n");
      } else {
        std::filesystem::remove(pending);
        writeFile(unit(service), "inactive\n");
      }
    }
    if (!exists(unit(service))) return Error(std::string(platform::kServiceNotInstalled));
    // systemd's states as the POSIX reading maps them.
    static const std::map<std::string, platform::ServiceState> kStates = {
        {"active", platform::ServiceState::kRunning},
        {"reloading", platform::ServiceState::kRunning},
        {"refreshing", platform::ServiceState::kRunning},
        {"activating", platform::ServiceState::kStartPending},
        {"deactivating", platform::ServiceState::kStopPending},
        {"inactive", platform::ServiceState::kStopped},
        {"failed", platform::ServiceState::kStopped},
        {"maintenance", platform::ServiceState::kStopped},
    };
    const std::string active = firstLine(unit(service));
    auto it = kStates.find(active);
    if (it == kStates.end()) return Error("unknown status " + active);
    return it->second;
  }

  Error act(const std::string& verb, const std::string& service) const {
    begin(verb, service);
    if (!exists(unit(service))) return Error(std::string(platform::kServiceNotInstalled));
    if (verb == "stop" && exists(at(service, ".slow"))) {
      // A stop asked again while the first is under way joins it.
      if (!exists(at(service, ".pending"))) {
        writeFile(unit(service), "deactivating\n");
        std::filesystem::copy_file(at(service, ".slow"), at(service, ".pending"));
      }
      return Error();
    }
    std::error_code ec;
    std::filesystem::remove(at(service, ".pending"), ec);
    writeFile(unit(service),
              next(at(service, ".on" + verb), verb == "start" ? "active" : "inactive") + "\n");
    return Error();
  }

  // The service control manager refuses a stop of a stopped service. The state is looked at
  // first, as the POSIX side does, so that both record the same calls.
  Error sendStop(const std::string& service) const {
    auto state = query(service);
    if (!state.ok()) return state.error();
    if (*state == platform::ServiceState::kStopped) {
      return Error(std::string(platform::kServiceNotActive));
    }
    return act("stop", service);
  }

  std::filesystem::path dir;
  using Query = Seam<Result<platform::ServiceState>(const std::string&)>;
  using Request = Seam<Error(const std::string&)>;
  Query::Override queryOverride{control::service_system::QueryState,
                                [this](const std::string& s) { return query(s); }};
  Request::Override startOverride{control::service_system::Start,
                                  [this](const std::string& s) { return act("start", s); }};
  Request::Override stopOverride{control::service_system::SendStop,
                                 [this](const std::string& s) { return sendStop(s); }};
  Request::Override toolOverride{control::service_system::StopWithControlTool,
                                 [this](const std::string& s) { return act("stop", s); }};
  // The system's default, as on POSIX: the machine's own setting must not reach a test.
  Seam<std::chrono::milliseconds()>::Override timeoutOverride{
      control::service_system::StopTimeout, [] { return std::chrono::milliseconds(20000); }};
};

#else

struct ScriptedSystemctl::Overrides {};

#endif

void WriteScriptedSystemctl(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "units");
  writeFile(dir / "systemctl", kScript);
  std::filesystem::permissions(dir / "systemctl", std::filesystem::perms::owner_all);
  writeFile(dir / "calls", "");
}

void InstallScriptedService(const std::filesystem::path& dir, const std::string& service,
                            const std::string& state) {
  writeFile(dir / "units" / (service + ".service"), state + "\n");
}

ScriptedSystemctl::ScriptedSystemctl() {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() /
         ("systemctl-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  WriteScriptedSystemctl(dir_);
#ifdef _WIN32
  overrides_ = std::make_unique<Overrides>(dir_);
#else
  auto path = platform::GetEnv("PATH");
  path_ = std::make_unique<ScopedEnv>("PATH", dir_.string() + (path ? ":" + *path : ""));
#endif
}

ScriptedSystemctl::~ScriptedSystemctl() {
  overrides_.reset();
  path_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path ScriptedSystemctl::unit(const std::string& service) const {
  return dir_ / "units" / (service + ".service");
}

void ScriptedSystemctl::Install(const std::string& service, const std::string& state) {
  InstallScriptedService(dir_, service, state);
}

void ScriptedSystemctl::OnStart(const std::string& service,
                                const std::vector<std::string>& states) {
  writeFile(unit(service).string() + ".onstart", lines(states));
}

void ScriptedSystemctl::OnStop(const std::string& service, const std::vector<std::string>& states) {
  writeFile(unit(service).string() + ".onstop", lines(states));
}

void ScriptedSystemctl::StopsSlowly(const std::string& service, int queries) {
  writeFile(unit(service).string() + ".slow", std::to_string(queries) + "\n");
}

void ScriptedSystemctl::BeforeFirst(const std::string& verb, const std::string& service,
                                    const std::string& shellCommand) {
  writeFile(unit(service).string() + ".hook." + verb, shellCommand + "\n");
}

std::string ScriptedSystemctl::State(const std::string& service) const {
  return firstLine(unit(service));
}

std::vector<std::string> ScriptedSystemctl::Calls() const {
  std::ifstream in(dir_ / "calls");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> ScriptedSystemctl::Calls(const std::string& verb) const {
  std::vector<std::string> out;
  for (const std::string& call : Calls()) {
    if (call.rfind(verb + " ", 0) != 0) continue;
    std::string service = call.substr(call.rfind(' ') + 1);
    if (service.ends_with(".service")) service.resize(service.size() - 8);
    out.push_back(service);
  }
  return out;
}

void ScriptedSystemctl::ClearCalls() { writeFile(dir_ / "calls", ""); }

}  // namespace tarvex::testing
