#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/scoped_env.h"

namespace tarvex::testing {

// Services the test describes, for the life of the object, with every request recorded and
// answered from state files: a query gives the state ("not installed" for a service never
// installed), a start or stop moves the service to its next state, and an unknown service
// refuses both. States are written as systemd's ActiveState ("active", "inactive", "failed"...)
// on every platform; services are named without ".service".
//
// On POSIX the script is a `systemctl` put first on PATH, so the program's real service code runs
// its real child processes against it (the end-to-end runs of the whole program use it too).
// On Windows the program would talk to the machine's service control manager, which a test must
// not touch: there the object scripts the control module's service_system seams with the same
// state machine and the same files, so everything above those calls runs as in production.
// Calls(verb) reads alike on both; the full lines of Calls() are systemctl's on POSIX and
// "<verb> <name>.service" on Windows.
//
// Writes the script to "<dir>/systemctl" with an empty service table and call record, for a
// program that must find it on PATH outside a test (the demo; POSIX only). Services are installed
// by writing "<dir>/units/<name>.service" holding the state, as ScriptedSystemctl::Install does.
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
  // Runs `shellCommand` with sh (cmd on Windows) the first time `verb` is asked of the service,
  // before the answer; the call waits for it.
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
  // The seam overrides of the Windows form; none on POSIX.
  struct Overrides;
  std::unique_ptr<Overrides> overrides_;
};

}  // namespace tarvex::testing
