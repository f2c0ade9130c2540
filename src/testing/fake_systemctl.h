#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/scoped_env.h"

namespace tarvex::testing {

// A scripted `systemctl` put first on PATH for the life of the object, so that the service code
// runs its real child processes against services the test describes. The script records every
// call and answers from state files: `show` prints LoadState and ActiveState ("not-found" for a
// service never installed), `start` and `stop` move the service to its next state and fail with
// exit status 5 for an unknown service. Services are named without ".service".
// Writes the script to "<dir>/systemctl" with an empty service table and call record, for a
// program that must find it on PATH outside a test (the demo). Services are installed by
// writing "<dir>/units/<name>.service" holding the state, as ScriptedSystemctl::Install does.
void WriteScriptedSystemctl(const std::filesystem::path& dir);
void InstallScriptedService(const std::filesystem::path& dir, const std::string& service,
                            const std::string& state);

class ScriptedSystemctl {
 public:
  ScriptedSystemctl();
  ~ScriptedSystemctl();
  ScriptedSystemctl(const ScriptedSystemctl&) = delete;
  ScriptedSystemctl& operator=(const ScriptedSystemctl&) = delete;

  // Installs the service in `state`, a systemd ActiveState ("active", "inactive", "failed"...).
  void Install(const std::string& service, const std::string& state);
  // The states the service moves to on its next start / stop requests, in turn; the last one
  // answers every later request. Without a list a start makes it "active", a stop "inactive".
  void OnStart(const std::string& service, const std::vector<std::string>& states);
  void OnStop(const std::string& service, const std::vector<std::string>& states);
  // The service accepts a stop and takes its time: the next `queries` state queries after each
  // stop request see "deactivating", the one after them "inactive". A start ends the wait.
  void StopsSlowly(const std::string& service, int queries);
  // Runs `shellCommand` with sh the first time `verb` is asked of the service, before the answer;
  // the call waits for it.
  void BeforeFirst(const std::string& verb, const std::string& service,
                   const std::string& shellCommand);
  std::string State(const std::string& service) const;

  // Every call so far, its arguments joined by blanks ("show --property=... -- A.service").
  std::vector<std::string> Calls() const;
  // The calls whose first argument is `verb`, as the service name each one named.
  std::vector<std::string> Calls(const std::string& verb) const;
  void ClearCalls();

 private:
  std::filesystem::path unit(const std::string& service) const;

  std::filesystem::path dir_;
  std::unique_ptr<ScopedEnv> path_;
};

}  // namespace tarvex::testing
