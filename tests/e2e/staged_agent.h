#pragma once

// A staged agent root for tests of the built program, started the way the agent core starts it:
// from its own folder inside the root ("Quillstream" with the program in "tarvex", the core's
// configuration files in "config", a versioned core executable in "agentcore", the status
// database in "db"), with the agent's services standing in (agent_services.h: a scripted
// systemctl on POSIX, real services on Windows), the simulated agent core serving the installer
// pipe, and on POSIX the runtime folder of the named objects private to the test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "agent_services.h"
#include "store/records.h"
#include "testing/agent_core.h"
#include "testing/core_pipe_server.h"
#include "testing/pe_writer.h"
#include "testing/platform_facts.h"
#include "testing/run_program.h"
#include "testing/scoped_env.h"
#include "testing/zip_builder.h"

namespace tarvex_e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvex::testing::AgentCoreDb;
using tarvex::testing::ProgramOutcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kVersion[] = "3.1.0";
constexpr char kTxn[] = "e2e-transaction";

inline const std::string kValidCore = R"({"HeartbeatServiceURL": "http://hb.example",
  "HeartbeatServiceSecureURL": "https://hb.example", "AgentServiceURL": "https://agent.example",
  "EndpointID": "ep-1", "ProxySetting": {"IP": "", "Port": 0}})";
inline const std::string kValidPlugins = R"({"PluginsLocation": {"a": {"Path": "a.exe"},
  "b": {"Path": "b.exe"}, "c": {"Path": "c.exe"}, "d": {"Path": "d.exe"}}})";

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Position of the first line holding `text`, or npos.
inline std::size_t at(const std::string& log, const std::string& text) { return log.find(text); }

// The time stamp ("2024/05/06 07:08:09.123456") of the first line holding `text`; empty when none.
inline std::string stampOf(const std::string& log, const std::string& text) {
  std::size_t pos = log.find(text);
  if (pos == std::string::npos) return "";
  std::size_t begin = log.rfind('\n', pos);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(begin, 26);
}

inline std::string lastStamp(const std::string& log) {
  std::size_t end = log.find_last_not_of('\n');
  std::size_t begin = log.rfind('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(begin, 26);
}

// A File "Add" of `name` into `folder` of the agent root.
inline json addFile(const std::string& name, const std::string& folder) {
  return {{"type", "File"}, {"action", "Add"}, {"name", name}, {"installationPath", folder}};
}

inline json manifestOf(const std::string& name, const std::string& type, json operations,
                       const json& backup = json::array()) {
  // A braced list of one operation arrives as that operation itself.
  if (!operations.is_array()) operations = json::array({operations});
  return {{"name", name},
          {"type", type},
          {"version", "1.0.0"},
          {"manifest_version", "1.0"},
          {"minimumAgentVersion", "2.0.0"},
          {"backup", backup},
          {"operations", operations}};
}

// A profile row of the current installation that sets "interval" in the "sample" package's
// configuration file plugin/sample/sample_cfg.json.
inline tarvex::store::ProfileInstallationStatuses intervalProfile(const std::string& id,
                                                                  int interval) {
  json details = {
      {"id", id},
      {"modifiedTime", "2024-05-01T00:00:00Z"},
      {"configurations",
       {{{"packageName", "sample"},
         {"fileName", "plugin/sample/sample_cfg.json"},
         {"patch", {{{"op", "replace"}, {"path", "/interval"}, {"value", interval}}}}}}}};
  tarvex::store::ProfileInstallationStatuses profile;
  profile.ProfileID = id;
  profile.ProfileDetails = details.dump();
  return profile;
}

class StagedAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // No "tarvex" above the program's own folder: the core configuration folders are derived
    // from its first occurrence.
    base_ = fs::temp_directory_path() / ("qs-e2e-" + std::to_string(std::random_device()()));
    root_ = base_ / "Quillstream";
    fs::create_directories(programDir());
    fs::create_directories(base_ / "run");
    writeFile(root_ / "config" / "platform_agent_core_cfg.json", kValidCore);
    writeFile(root_ / "config" / "platform_agent_plugin_cfg.json", kValidPlugins);
    writeFile(root_ / "bin" / "agent.conf", "mode=normal\n");
    fs::create_directories(root_ / "agentcore");
    ASSERT_FALSE(
        tarvex::testing::WritePeImage((root_ / "agentcore" / "platform-agent-core.exe").string(),
                                      tarvex::testing::PeWithProductVersion("2.4.0")));
    // The service pause of each service step, shortened.
    writeFile(programDir() / "platform_tarvex_cfg.json", R"({"ServiceOpPauseTimeSeconds": 1})");
    useProgram(TARVEX_TIMESCALED_PROGRAM);
    services_ = std::make_unique<AgentServices>(base_);
    services_->Install("QuillstreamManager", "active");
    services_->Install("Quillstream", "active");
    runtimeDir_ = std::make_unique<tarvex::testing::ScopedEnv>("TARVEX_RUNTIME_DIR",
                                                               (base_ / "run").string());
    auto core = tarvex::testing::CorePipeServer::Start(base_ / "run");
    ASSERT_TRUE(core.ok()) << core.error().message();
    core_ = std::move(*core);
    // The agent core takes the done message as the end of the installation.
    core_->OnRequest([path = db().path()](const tarvex::testing::PipeRequest& r) {
      if (r.path != "/installcomplete") return;
      EXPECT_FALSE(AgentCoreDb(path).Exec(
          "UPDATE installation_statuses SET status = 'COMPLETED' WHERE status = 'INPROGRESS'"));
    });
  }
  void TearDown() override {
    // The staged tree goes with the test: a failed case shows the end of the run's log first.
    if (HasFailure()) {
      const std::string log = logText();
      std::printf("-- the last lines of the run's log:\n%s\n",
                  log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    }
    core_.reset();
    services_.reset();
    runtimeDir_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path programDir() const { return root_ / "tarvex"; }
  fs::path program() const {
    return programDir() / (std::string("platform-tarvex") + tarvex::testing::kProgramSuffix);
  }
  AgentCoreDb db() const {
    return AgentCoreDb((root_ / "db" / "agent_packages_status.db").string());
  }
  std::string logText() const { return readFile(programDir() / "platform-tarvex.log"); }

  // Puts a built program where the agent installs it.
  void useProgram(const std::string& built) {
    fs::copy_file(built, program(), fs::copy_options::overwrite_existing);
#ifdef TARVEX_CURL_DLL
    // The network library the Windows program loads from its own folder, shipped beside it.
    fs::copy_file(TARVEX_CURL_DLL, programDir() / "libcurl.dll",
                  fs::copy_options::overwrite_existing);
#endif
  }

  // Builds "<root>/packages/<name>.zip" with its manifest and files, and its package row.
  tarvex::store::PackageInstallationStatus package(
      const std::string& name, const std::string& type, const json& operations,
      const std::vector<std::pair<std::string, std::string>>& files = {},
      const json& backup = json::array()) {
    tarvex::testing::ZipBuilder zip;
    zip.File("manifest.json", manifestOf(name, type, operations, backup).dump(2));
    for (const auto& [file, content] : files) zip.File(file, content);
    fs::path archive = root_ / "packages" / (name + ".zip");
    fs::create_directories(archive.parent_path());
    EXPECT_FALSE(zip.Write(archive.string()));
    auto row = tarvex::testing::StagedPackage(kVersion, name, type);
    row.InstallerPath = archive.string();
    return row;
  }

  void stage(const std::vector<tarvex::store::PackageInstallationStatus>& packages,
             const std::string& typeVersion = "v1",
             const std::vector<tarvex::store::ProfileInstallationStatuses>& profiles = {}) {
    tarvex::store::InstallationStatus inst;
    inst.Version = kVersion;
    inst.MessageID = "message-7";
    inst.TransactionID = kTxn;
    inst.ManifestTypeVersion = typeVersion;
    ASSERT_FALSE(db().StageInstallation(inst, packages, profiles));
  }

  // The agent core's command line: configuration, log, endpoint, core service, base URL, agent
  // version, signing key.
  // With `killAfter` the program is killed (as kill -9 would) once that many seconds have passed.
  ProgramOutcome run(const std::string& scale = "0.01", const std::string& log = "",
                     std::optional<double> killAfter = std::nullopt) {
    tarvex::testing::ScopedEnv timeScale("TARVEX_TEST_TIME_SCALE", scale);
    std::string logPath = log.empty() ? (programDir() / "platform-tarvex.log").string() : log;
    std::vector<std::string> arguments{(programDir() / "platform_tarvex_cfg.json").string(),
                                       logPath,
                                       "ep-1",
                                       "Quillstream",
                                       baseURL_,
                                       "2.4.0",
                                       signingKey_};
    if (!proxySetting_.empty()) arguments.push_back(proxySetting_);
    std::optional<std::chrono::milliseconds> limit;
    if (killAfter) limit = std::chrono::milliseconds(static_cast<long long>(*killAfter * 1000));
    return tarvex::testing::RunProgram(program().string(), arguments, programDir(), limit);
  }

  std::string packageStatus(const std::string& name) const {
    auto row = db().Package(kVersion, name);
    if (!row.ok()) return "unreadable: " + row.error().message();
    // A failure carries its text, so a test that expected success says why.
    if (row->Status.str().find("FAILURE") != std::string::npos) {
      return row->Status.str() + " " + row->StackTrace;
    }
    return row->Status.str();
  }

  // The start and stop requests of the agent's two services, repeats of one request merged.
  std::vector<std::string> serviceRequests() const {
    return services_->Requests({"Quillstream", "QuillstreamManager"});
  }

  fs::path base_;
  fs::path root_;
  std::unique_ptr<AgentServices> services_;
  // The runtime folder of the named objects (mutex, event, pipe), private to each test.
  std::unique_ptr<tarvex::testing::ScopedEnv> runtimeDir_;
  // The agent core's end of the installer pipe.
  std::unique_ptr<tarvex::testing::CorePipeServer> core_;
  // Arguments 5, 7 and 8 of the agent core's command line.
  std::string baseURL_ = "https://platform.invalid";
  std::string signingKey_ = "-----BEGIN PRIVATE KEY-----";
  std::string proxySetting_;
};

}  // namespace tarvex_e2e
