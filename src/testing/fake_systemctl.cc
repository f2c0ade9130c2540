#include "testing/fake_systemctl.h"

#include <fstream>
#include <random>
#include <sstream>

#include "platform/env.h"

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

}  // namespace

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
  auto path = platform::GetEnv("PATH");
  path_ = std::make_unique<ScopedEnv>("PATH", dir_.string() + (path ? ":" + *path : ""));
}

ScriptedSystemctl::~ScriptedSystemctl() {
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
  std::ifstream in(unit(service));
  std::string state;
  std::getline(in, state);
  return state;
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
