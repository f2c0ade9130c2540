// Crash consistency: the program killed with SIGKILL at many points of a run, then started again on
// the same root and database, as the agent core starts it, until the installation ends. Whatever
// the point, the agent tree must end with every file holding its old or its new content in full,
// valid core configuration files, nothing left behind that a run removes, a final status in every
// package row and a sound database.
//
// The kill points are every change to the file system the run makes through the file layer (the
// test build of the program kills itself just before the n-th one) and a sample of moments spread
// over the whole run.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>

#include "staged_agent.h"
#include "testing/loopback_server.h"

namespace {

using namespace tarvex_e2e;

// Path below the root -> content ("<folder>" for folders); a missing path has no entry.
using Tree = std::map<std::string, std::string>;

constexpr int kMaxRunsAfterAKill = 4;
constexpr int kMoments = 46;

class CrashE2E : public StagedAgent {
 protected:
  // A fresh root with one installation that touches files of every kind.
  void stageScenario() {
    std::error_code ec;
    fs::remove_all(root_ / "bin", ec);
    fs::remove_all(root_ / "plugin", ec);
    fs::remove_all(root_ / "packages", ec);
    fs::remove_all(root_ / "db", ec);
    fs::remove_all(root_ / "config", ec);
    fs::remove(programDir() / "platform-tarvex.log", ec);
    writeFile(root_ / "config" / "platform_agent_core_cfg.json", kValidCore);
    writeFile(root_ / "config" / "platform_agent_plugin_cfg.json", kValidPlugins);
    writeFile(root_ / "config" / "agent_settings.json", R"({"mode": "loud", "pollSeconds": 60})");
    writeFile(root_ / "bin" / "tool.bin", "old tool\n");
    writeFile(root_ / "bin" / "agent.conf", "mode=normal\n");
    writeFile(root_ / "bin" / "obsolete.txt", "obsolete\n");
    writeFile(root_ / "plugin" / "sample" / "sample_cfg.json", R"({"interval": 60})");

    auto files =
        package("files", "agent",
                // The archive lacks "missing.txt": that add fails without asking for a restore
                // and the package goes on (its row says "FAILURE" until its final status).
                {addFile("tool.bin", "bin"),
                 addFile("extra.txt", "bin"),
                 addFile("missing.txt", "bin"),
                 {{"type", "File"},
                  {"action", "Rename"},
                  {"name", "agent.conf"},
                  {"newFileName", "agent.conf.bak"},
                  {"installationPath", "bin"},
                  {"assertSrcFileExist", false}},
                 {{"type", "File"},
                  {"action", "Remove"},
                  {"name", "obsolete.txt"},
                  {"installationPath", "bin"}}},
                {{"tool.bin", "new tool\n"}, {"extra.txt", "extra\n"}}, json::array({"bin"}));
    // Merges into the agent's settings; its archive carries the default configuration the
    // profile patches.
    auto sample = package("sample", "agent",
                          {{{"type", "Configuration"},
                            {"action", "Add"},
                            {"name", "settings_delta.json"},
                            {"installationPath", "config/agent_settings.json"}}},
                          {{"settings_delta.json", R"({"pollSeconds": 30, "extra": [1, 2]})"},
                           {"sample/sample_cfg.json", R"({"interval": 60})"}},
                          json::array({"config/agent_settings.json"}));
    json patchManifest = manifestOf("patch", "agent",
                                    {{{"type", "Configuration"},
                                      {"name", "patch.json"},
                                      {"installationPath", "config/agent_settings.json"}}},
                                    json::array({"config/agent_settings.json"}));
    patchManifest["manifest_version"] = "2.0";
    auto patch = packageWithManifest(
        "patch", patchManifest,
        {{"patch.json", R"([{"op": "replace", "path": "/mode", "value": "quiet"}])"}});
    auto core = package("core", "agent",
                        {{{"type", "Configuration"},
                          {"action", "Add"},
                          {"name", "core_delta.json"},
                          {"installationPath", "config/platform_agent_core_cfg.json"}}},
                        {{"core_delta.json", R"({"AgentServiceURL": "https://agent2.example"})"}},
                        json::array({"config/platform_agent_core_cfg.json"}));
    // Downloads from the loopback server and runs an installer the archive carries, with the
    // agent's "bin" folder backed up around both.
    if (server_.port() == 0) {
      server_.server().Get("/files/fetched.bin",
                           [](const httplib::Request&, httplib::Response& res) {
                             res.set_content(kFetched, "application/octet-stream");
                           });
      server_.Start();
    }
    json fetchManifest = manifestOf("fetch", "agent",
                                    {{{"type", "File"},
                                      {"action", "Download"},
                                      {"name", "fetched.bin"},
                                      {"installationPath", "../bin"},
                                      {"url", server_.URL("/files/fetched.bin")}},
                                     {{"type", "File"},
                                      {"action", "Execute"},
                                      {"name", "setup"},
                                      {"arguments", {"--sleep-ms", "200"}}},
                                     addFile("setup.txt", "bin")},
                                    json::array({"bin"}));
    if (installer_.empty()) installer_ = readFile(TARVEX_FAKE_INSTALLER);
    const std::string setup = std::string("setup") + tarvex::testing::kProgramSuffix;
    auto fetch = packageWithManifest("fetch", fetchManifest,
                                     {{"setup.txt", "set up\n"}, {setup, installer_}}, {setup});
    auto vendor = package("vendor", "package-vendor", {addFile("vendor.txt", "bin")},
                          {{"vendor.txt", "vendor\n"}});

    // A second profile, applied after the first, writes the same configuration file again.
    auto level = intervalProfile(kLevelProfile, 0);
    level.ProfileDetails =
        json{{"id", kLevelProfile},
             {"modifiedTime", "2024-05-02T00:00:00Z"},
             {"configurations",
              {{{"packageName", "sample"},
                {"fileName", "plugin/sample/sample_cfg.json"},
                {"patch", {{{"op", "add"}, {"path", "/level"}, {"value", "debug"}}}}}}}}
            .dump();
    stage({files, sample, patch, core, fetch, vendor}, "v2",
          {intervalProfile(kProfile, 15), level});
  }

  // A package whose manifest is given whole; the files named in `executables` can be run.
  tarvex::store::PackageInstallationStatus packageWithManifest(
      const std::string& name, const json& manifest,
      const std::vector<std::pair<std::string, std::string>>& files,
      const std::vector<std::string>& executables = {}) {
    tarvex::testing::ZipBuilder zip;
    zip.File("manifest.json", manifest.dump(2));
    for (const auto& [file, content] : files) {
      const bool runnable =
          std::find(executables.begin(), executables.end(), file) != executables.end();
      zip.File(file, content, runnable ? 0100755 : 0100644);
    }
    fs::path archive = root_ / "packages" / (name + ".zip");
    fs::create_directories(archive.parent_path());
    EXPECT_FALSE(zip.Write(archive.string()));
    auto row = tarvex::testing::StagedPackage(kVersion, name, "agent");
    row.InstallerPath = archive.string();
    return row;
  }

  // The agent tree, without the program's own folder and the database.
  Tree tree() const {
    Tree out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::end(it); ++it) {
      const std::string rel = fs::relative(it->path(), root_).generic_string();
      if (rel == "tarvex" || rel == "db") {
        it.disable_recursion_pending();
        continue;
      }
      // The archives are the staged input, made afresh (with fresh times inside) for each point.
      if (it->path().extension() == ".zip") continue;
      out[rel] = it->is_directory() ? "<folder>" : readFile(it->path());
    }
    return out;
  }

  // The last lines of the log, where a failure's story ends.
  std::string logTail() const {
    const std::string log = logText();
    std::size_t from = log.size();
    for (int lines = 0; lines < 40 && from > 0; ++lines) from = log.rfind('\n', from - 1);
    return log.substr(from == std::string::npos ? 0 : from);
  }

  bool installationEnded() const {
    auto row = db().Installation(kVersion);
    return row.ok() && row->Status.str() == "COMPLETED";
  }

  // Runs the program until the installation ends; the number of runs it took, or nullopt.
  std::optional<int> runToTheEnd() {
    for (int n = 1; n <= kMaxRunsAfterAKill; ++n) {
      ProgramOutcome o = run("0.001");
      if (o.status != 0) ADD_FAILURE() << "a run after the kill failed: " << o.err;
      if (installationEnded()) return n;
    }
    return std::nullopt;
  }

  // Everything the run must leave true, as failure texts (empty when all hold).
  std::vector<std::string> check(const Tree& before, const Tree& after) const {
    std::vector<std::string> problems;
    const Tree now = tree();
    std::map<std::string, int> paths;
    for (const Tree* t : {&before, &after, &now}) {
      for (const auto& [path, content] : *t) paths[path] = 0;
    }
    auto value = [](const Tree& t, const std::string& p) -> std::optional<std::string> {
      auto it = t.find(p);
      if (it == t.end()) return std::nullopt;
      return it->second;
    };
    for (const auto& [path, ignored] : paths) {
      auto was = value(before, path);
      auto should = value(after, path);
      auto is = value(now, path);
      if (is != was && is != should) {
        problems.push_back(path + ": " + (is ? "holds '" + is->substr(0, 80) + "'" : "missing") +
                           ", neither its old nor its new state");
      }
    }
    for (const char* core : {"platform_agent_core_cfg.json", "platform_agent_plugin_cfg.json"}) {
      auto text = value(now, std::string("config/") + core);
      if (!text || !json::accept(*text)) problems.push_back(std::string(core) + " is not valid");
    }
    auto rows = db().Packages(kVersion);
    if (!rows.ok()) {
      problems.push_back("package rows unreadable: " + rows.error().message());
    } else {
      for (const auto& row : *rows) {
        const std::string status = row.Status.str();
        if (status != "INSTALL_SUCCESS" && status != "INSTALL_FAILURE" &&
            status != "RESTORE_FAILURE") {
          problems.push_back("package " + row.Name + " ended with status " + status);
        }
      }
    }
    if (db().TarvexInProgress().value_or(-1) != 1) problems.push_back("run not marked complete");
    tarvex::Result<std::string> integrity = db().IntegrityCheck();
    if (!integrity.ok()) {
      problems.push_back("integrity check failed: " + integrity.error().message());
    } else if (*integrity != "ok") {
      problems.push_back("integrity check: " + *integrity);
    }
    if (services_->State("Quillstream") != "active") problems.push_back("the agent is not running");
    return problems;
  }

  static constexpr char kProfile[] = "00000000-0000-0000-0000-00000000c0de";
  static constexpr char kLevelProfile[] = "00000000-0000-0000-0000-00000000beef";
  static constexpr char kFetched[] = "fetched from the server\n";

  // The installer the "fetch" package carries, read once.
  std::string installer_;
  tarvex::testing::NoProxyEnv noProxy_;
  tarvex::testing::LoopbackServer server_;
};

TEST_F(CrashE2E, EveryKillPointEndsWithOldOrNewContentAndFinalRows) {
  // The reference: one run without a kill, recording every change it makes.
  stageScenario();
  const Tree before = tree();
  const fs::path changes = base_ / "changes.txt";
  const auto started = std::chrono::steady_clock::now();
  {
    tarvex::testing::ScopedEnv record("TARVEX_TEST_WRITE_LOG", changes.string());
    ProgramOutcome o = run("0.001");
    ASSERT_EQ(o.status, 0) << o.err;
  }
  const double runSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(installationEnded()) << logText();
  ASSERT_TRUE(check(before, tree()).empty()) << logText();
  const Tree after = tree();
  ASSERT_EQ(after.at("bin/tool.bin"), "new tool\n") << logText();
  ASSERT_EQ(json::parse(after.at("plugin/sample/sample_cfg.json"))["interval"], 15) << logText();
  ASSERT_EQ(json::parse(after.at("plugin/sample/sample_cfg.json"))["level"], "debug") << logText();
  ASSERT_EQ(after.at("bin/fetched.bin"), kFetched) << logText();
  ASSERT_EQ(after.at("bin/setup.txt"), "set up\n") << logText();
  ASSERT_THAT(logText(), HasSubstr("--sleep-ms")) << logText();
  int writes = 0;
  {
    std::ifstream in(changes);
    for (std::string line; std::getline(in, line);) ++writes;
  }
  ASSERT_GT(writes, 10);

  // Every change point, then moments spread over the run.
  struct KillPoint {
    std::string what;
    std::optional<int> atWrite;
    std::optional<double> afterSeconds;
  };
  // On Windows every run starts and stops real services and costs seconds, so a reduced set is
  // tried there: every third change point (the first and the last always) and a quarter of the
  // moments.
  const int stride = tarvex::testing::kOnWindows ? 3 : 1;
  const int moments = tarvex::testing::kOnWindows ? kMoments / 4 : kMoments;
  std::vector<KillPoint> points;
  for (int n = 1; n <= writes; ++n) {
    if ((n - 1) % stride != 0 && n != writes) continue;
    points.push_back({"before change " + std::to_string(n), n, {}});
  }
  const std::size_t changePoints = points.size();
  std::mt19937 random(20261214);
  std::uniform_real_distribution<double> moment(0.02, runSeconds);
  // The moments also reach what changes nothing through the file layer: the download's transfer,
  // the installer's run, the waits.
  for (int i = 0; i < moments; ++i) {
    double t = moment(random);
    points.push_back({"after " + std::to_string(t) + " s", {}, t});
  }

  int converged = 0;
  std::size_t filesChecked = 0;
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.what);
    stageScenario();
    {
      std::optional<tarvex::testing::ScopedEnv> kill;
      if (point.atWrite) kill.emplace("TARVEX_TEST_KILL_AT_WRITE", std::to_string(*point.atWrite));
      (void)run("0.001", "", point.afterSeconds);
    }
    std::optional<int> runs = installationEnded() ? 0 : runToTheEnd();
    if (!runs) {
      ADD_FAILURE() << "the installation did not end within " << kMaxRunsAfterAKill << " runs\n"
                    << logText();
      continue;
    }
    ++converged;
    std::vector<std::string> problems = check(before, after);
    filesChecked += tree().size();
    if (!problems.empty()) {
      std::string all;
      for (const auto& p : problems) all += "  " + p + "\n";
      ADD_FAILURE() << "after " << *runs << " more run(s):\n" << all << logTail();
    }
  }
  if (HasFailure()) std::printf("the changes of a whole run:\n%s", readFile(changes).c_str());
  std::printf(
      "crash consistency: %zu kill points tried (%zu change points, %zu moments), %d runs "
      "converged, %zu files checked\n",
      points.size(), changePoints, points.size() - changePoints, converged, filesChecked);
}

}  // namespace
