// The whole program, as the agent core starts it.
//
//   run_bench [rounds]   (run from a folder on the disk to measure; default 3 rounds)
//
// 1. An installation of 50 small packages (each adds two files, one checked against its digest,
//    and merges a delta into its own configuration file, which it backs up first) applied by the
//    program from a staged agent root, services answered by a scripted systemctl. The mandated
//    waits (service pauses, the 2 s before each try of the done message, the back-off between
//    service checks) are shortened a millionfold through the test build's clock, so the wall
//    time is the program's own work plus the child processes it starts. Goal: under 1 s.
// 2. `platform-tarvex Version`: wall time and peak resident memory of the shipped program.
//    Goals: under 10 ms and under 10 MB.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "store/records.h"
#include "testing/agent_core.h"
#include "testing/fake_systemctl.h"
#include "testing/pe_writer.h"
#include "testing/zip_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvex::Format;
using Clock = std::chrono::steady_clock;

constexpr int kPackages = 50;
constexpr char kVersion[] = "5.0.0";

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "run_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Child {
  int status = -1;
  double seconds = 0;
};

// Runs `argv` from `cwd` with `env` added to this process's environment, output discarded.
Child spawn(const std::vector<std::string>& argv, const fs::path& cwd,
            const std::vector<std::string>& env = {}) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0]);
  Child out;
  if (waitpid(pid, &out.status, 0) < 0) die("waitpid");
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

// `run_bench --peak-of FILE PROGRAM ARGS...`: runs the program and writes its peak resident
// memory in KB to FILE. The kernel counts into a child's peak the memory of the process it was
// forked or spawned from, so the program is started from this freshly started copy, still small,
// and not from the benchmark that staged fifty packages.
int peakOf(const char* file, char** argv) {
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return 1;
  std::ofstream(file) << usage.ru_maxrss;
  return 0;
}

// The peak resident memory of `argv` run on its own, in KB.
long peakKbOf(const std::vector<std::string>& argv) {
  const fs::path out = fs::temp_directory_path() / Format("run-bench-peak-%d", getpid());
  std::vector<std::string> probe = {"/proc/self/exe", "--peak-of", out.string()};
  probe.insert(probe.end(), argv.begin(), argv.end());
  if (spawn(probe, fs::current_path()).status != 0) die("the memory probe failed");
  long kb = 0;
  std::ifstream(out) >> kb;
  fs::remove(out);
  return kb;
}

json manifestOf(int n) {
  const std::string name = Format("bench-%d", n);
  const std::string folder = Format("bin/%s", name);
  const std::string cfg = Format("config/%s.json", name);
  return {{"name", name},
          {"type", "agent"},
          {"version", "1.0.0"},
          {"manifest_version", "1.0"},
          {"minimumAgentVersion", "2.0.0"},
          {"backup", json::array({cfg})},
          {"operations",
           json::array({{{"type", "File"},
                         {"action", "Add"},
                         {"name", "tool.bin"},
                         {"installationPath", folder},
                         {"fileHash", "0bee89b07a248e27c83fc3d5951213c1"},  // MD5 of "abc\n"
                         {"fileHashType", "MD5"}},
                        {{"type", "File"},
                         {"action", "Add"},
                         {"name", "readme.txt"},
                         {"installationPath", folder}},
                        {{"type", "Configuration"},
                         {"action", "Add"},
                         {"name", "delta.json"},
                         {"installationPath", cfg}}})}};
}

// A fresh agent root under `base` with the installation staged in its database.
void stage(const fs::path& base, const fs::path& program) {
  fs::remove_all(base);
  const fs::path root = base / "Quillstream";
  fs::create_directories(root / "tarvex");
  fs::create_directories(base / "run");
  fs::copy_file(program, root / "tarvex" / "platform-tarvex");
  writeFile(root / "tarvex" / "platform_tarvex_cfg.json", R"({"ServiceOpPauseTimeSeconds": 1})");
  writeFile(root / "config" / "platform_agent_core_cfg.json",
            R"({"HeartbeatServiceURL": "http://hb", "HeartbeatServiceSecureURL": "https://hb",
                "AgentServiceURL": "https://agent", "EndpointID": "ep-1",
                "ProxySetting": {"IP": "", "Port": 0}})");
  writeFile(root / "config" / "platform_agent_plugin_cfg.json",
            R"({"PluginsLocation": {"a": {"Path": "a.exe"}}})");
  fs::create_directories(root / "agentcore");
  if (tarvex::testing::WritePeImage((root / "agentcore" / "platform-agent-core.exe").string(),
                                    tarvex::testing::PeWithProductVersion("2.4.0"))) {
    die("cannot write the core executable");
  }

  std::vector<tarvex::store::PackageInstallationStatus> rows;
  for (int n = 0; n < kPackages; ++n) {
    writeFile(root / "config" / Format("bench-%d.json", n),
              R"({"interval": 60, "features": {"a": true, "b": false}, "hosts": ["x", "y"]})");
    tarvex::testing::ZipBuilder zip;
    zip.File("manifest.json", manifestOf(n).dump(2));
    zip.File("tool.bin", "abc\n");
    zip.File("readme.txt", std::string(2048, 'r'));
    zip.File("delta.json", Format(R"({"interval": %d, "features": {"c": true}})", 30 + n));
    const fs::path archive = root / "packages" / Format("bench-%d.zip", n);
    fs::create_directories(archive.parent_path());
    if (zip.Write(archive.string())) die("cannot write " + archive.string());
    auto row = tarvex::testing::StagedPackage(kVersion, Format("bench-%d", n), "agent");
    row.InstallerPath = archive.string();
    rows.push_back(row);
  }
  tarvex::store::InstallationStatus inst;
  inst.Version = kVersion;
  inst.MessageID = "bench";
  inst.TransactionID = "bench-transaction";
  inst.ManifestTypeVersion = "v1";
  tarvex::testing::AgentCoreDb db((root / "db" / "agent_packages_status.db").string());
  if (tarvex::Error e = db.StageInstallation(inst, rows); e) die(e.message());
}

int succeeded(const fs::path& base) {
  tarvex::testing::AgentCoreDb db(
      (base / "Quillstream" / "db" / "agent_packages_status.db").string());
  int ok = 0;
  for (int n = 0; n < kPackages; ++n) {
    auto row = db.Package(kVersion, Format("bench-%d", n));
    if (row.ok() && row->Status.str() == "INSTALL_SUCCESS") ++ok;
  }
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--peak-of") return peakOf(argv[2], argv + 3);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path base =
      fs::absolute(Format("run-bench-%d", static_cast<unsigned>(std::random_device()())));
  tarvex::testing::ScriptedSystemctl systemctl;
  systemctl.Install("QuillstreamManager", "active");
  systemctl.Install("Quillstream", "active");

  std::vector<double> runs;
  for (int r = 0; r < rounds; ++r) {
    stage(base, TARVEX_TIMESCALED_PROGRAM);
    const fs::path dir = base / "Quillstream" / "tarvex";
    Child c = spawn(
        {(dir / "platform-tarvex").string(), "", "", "ep-1", "Quillstream",
         "https://platform.invalid", "2.4.0"},
        dir, {"TARVEX_TEST_TIME_SCALE=0.000001", "TARVEX_RUNTIME_DIR=" + (base / "run").string()});
    const int ok = succeeded(base);
    if (c.status != 0 || ok != kPackages) {
      die(Format("round %d: exit status %d, %d of %d packages installed (root kept at %s)", r,
                 c.status, ok, kPackages, base.string()));
    }
    runs.push_back(c.seconds);
  }
  // The last round's root stays for a look at its log when asked.
  if (std::getenv("RUN_BENCH_KEEP") == nullptr) fs::remove_all(base);
  std::printf(
      "installation of %d packages (waits shortened 1,000,000x): median %.3f s over %d "
      "rounds (goal < 1 s)\n",
      kPackages, median(runs), rounds);

  std::vector<double> times;
  long peakKb = 0;
  for (int r = 0; r < 20; ++r) {
    Child c = spawn({TARVEX_PROGRAM, "Version"}, fs::current_path());
    if (c.status != 0) die("platform-tarvex Version failed");
    times.push_back(c.seconds);
  }
  for (int r = 0; r < 5; ++r) peakKb = std::max(peakKb, peakKbOf({TARVEX_PROGRAM, "Version"}));
  std::printf(
      "platform-tarvex Version: median %.2f ms, peak memory %.1f MB (goals "
      "< 10 ms, < 10 MB)\n",
      median(times) * 1000, static_cast<double>(peakKb) / 1024);
  return 0;
}
