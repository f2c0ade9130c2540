// The demo's helper, standing in for the agent core around one run of the program. It only
// stages and reads back; the packages are applied by the program itself.
//
//   tarvex-demo-stage ROOT          stages the sample: the agent tree under ROOT (which must end in
//                                   "Quillstream"; the program goes into ROOT/tarvex), the core's
//                                   configuration files, package archives, the database rows, and
//                                   the agent's services (demo_services.h), running
//   tarvex-demo-stage --show ROOT   prints the installation, package, profile and own status rows,
//                                   and the requests the services received
//   tarvex-demo-stage --core DIR    serves the installer pipe in the runtime folder DIR as the
//                                   agent core does, answering 200 and printing every request it
//                                   receives; "DIR/core-ready" appears once it serves, and it ends
//                                   when "DIR/core-stop" appears (or on SIGTERM or SIGINT)
//   tarvex-demo-stage --clean       takes the services away from the system again
//
// Developer tool; never shipped.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/format.h"
#include "demo_services.h"
#include "store/records.h"
#include "testing/agent_core.h"
#include "testing/core_pipe_server.h"
#include "testing/pe_writer.h"
#include "testing/zip_builder.h"

namespace fs = std::filesystem;
using namespace tarvex;
using nlohmann::json;

namespace {

constexpr char kVersion[] = "1.2.3";
constexpr char kProfileID[] = "5f0c6a5e-0000-4000-8000-000000000001";
// The agent's services and a helper service one package stops.
const std::vector<std::string> kServices{"QuillstreamManager", "Quillstream", "SampleHelper"};

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

json manifest(const std::string& name, const std::string& type, const std::string& version,
              json operations, json backup = json::array()) {
  return {{"name", name},
          {"type", type},
          {"version", "1.0.0"},
          {"manifest_version", version},
          {"minimumAgentVersion", "2.0.0"},
          {"backup", std::move(backup)},
          {"operations", std::move(operations)}};
}

Error archive(const fs::path& root, const std::string& name, const json& m,
              const std::vector<std::pair<std::string, std::string>>& files) {
  testing::ZipBuilder zip;
  zip.File("manifest.json", m.dump(2));
  for (const auto& [file, content] : files) zip.File(file, content, 0100755);
  return zip.Write((root / "packages" / (name + ".zip")).string());
}

int stage(const fs::path& root) {
  if (root.filename() != "Quillstream") {
    return fail(Error("the agent root must be a folder named Quillstream"));
  }
  // The agent core's configuration files: valid, so the run backs them up and finds them intact.
  write(root / "config" / "platform_agent_core_cfg.json", R"({
	"AgentServiceURL": "https://agent.example.invalid",
	"EndpointID": "demo-endpoint",
	"HeartbeatServiceSecureURL": "https://heartbeat.example.invalid",
	"HeartbeatServiceURL": "http://heartbeat.example.invalid"
}
)");
  write(root / "config" / "platform_agent_plugin_cfg.json", R"({
	"PluginsLocation": {
		"audit": {"Active": true, "Path": "plugin/audit/audit.exe"},
		"inventory": {"Active": true, "Path": "plugin/inventory/inventory.exe"},
		"patching": {"Active": true, "Path": "plugin/patching/patching.exe"},
		"sample": {"Active": true, "Path": "plugin/sample/sample.exe"}
	}
}
)");
  write(root / "config" / "agent_settings.json",
        "{\n\t\"pollSeconds\": 60,\n\t\"mode\": \"normal\"\n}\n");
  write(root / "plugin" / "sample" / "sample_cfg.json", "{\n    \"interval\": 60\n}");
  write(root / "bin" / "agent.conf", "mode=normal\n");
  fs::create_directories(root / "agentcore");
  fs::create_directories(root / "packages");
  if (Error e = testing::WritePeImage((root / "agentcore" / "platform-agent-core.exe").string(),
                                      testing::PeWithProductVersion("2.4.0"));
      e) {
    return fail(e);
  }
  // The program's own configuration: every service step pauses 1 s instead of 30 s.
  write(root / "tarvex" / "platform_tarvex_cfg.json",
        "{\n\t\"ServiceOpPauseTimeSeconds\": 1,\n\t\"LogLevel\": \"INFO\"\n}\n");

  if (Error e = demo::InstallServices(root.parent_path(), kServices); e) return fail(e);

  // 1. Stop-required: adds a tool after checking its MD5 digest.
  Error e = archive(root, "sample-tools",
                    manifest("sample-tools", "LRP", "1.0",
                             json::array({{{"type", "File"},
                                           {"action", "Add"},
                                           {"name", "sample-tool.sh"},
                                           {"installationPath", "bin"},
                                           {"fileHash", "a54565bb957c23ce8298497cadb023a7"},
                                           {"fileHashType", "MD5"}}}),
                             json::array({"bin"})),
                    {{"sample-tool.sh", "#!/bin/sh\necho sample tool\n"}});
  if (e) return fail(e);
  // 2. Merges a delta into the agent's settings and stops a helper service.
  e = archive(
      root, "sample-settings",
      manifest("sample-settings", "agent", "1.0",
               json::array({{{"type", "Configuration"},
                             {"action", "Add"},
                             {"name", "settings_delta.json"},
                             {"installationPath", "config/agent_settings.json"}},
                            {{"type", "Service"}, {"action", "Stop"}, {"name", "SampleHelper"}}}),
               json::array({"config/agent_settings.json"})),
      {{"settings_delta.json", R"({"pollSeconds": 30, "uploadLimitKb": 512})"}});
  if (e) return fail(e);
  // 3. A JSON patch (manifest version 2.0) on the same settings, and the plug-in's default
  //    configuration that the profile patches.
  e = archive(root, "sample",
              manifest("sample", "agent", "2.0",
                       json::array({{{"type", "Configuration"},
                                     {"name", "settings_patch.json"},
                                     {"installationPath", "config/agent_settings.json"}}})),
              {{"settings_patch.json", R"([{"op": "replace", "path": "/mode", "value": "quiet"}])"},
               {"sample/sample_cfg.json", "{\n    \"interval\": 60\n}"}});
  if (e) return fail(e);
  // 4. Renames the agent's configuration, then fails a digest check: rolled back.
  e = archive(root, "sample-broken",
              manifest("sample-broken", "agent", "1.0",
                       json::array({{{"type", "File"},
                                     {"action", "Rename"},
                                     {"name", "agent.conf"},
                                     {"newFileName", "agent.conf.old"},
                                     {"installationPath", "bin"},
                                     {"restoreOnFailure", true},
                                     {"assertSrcFileExist", true}},
                                    {{"type", "File"},
                                     {"action", "Add"},
                                     {"name", "payload.bin"},
                                     {"installationPath", "bin"},
                                     {"fileHash", "00000000000000000000000000000000"},
                                     {"fileHashType", "MD5"}}}),
                       json::array({"bin"})),
              {{"payload.bin", "payload"}});
  if (e) return fail(e);
  // 5. A vendor package, applied last with the agent running again.
  e = archive(root, "sample-vendor",
              manifest("sample-vendor", "package-vendor", "1.0",
                       json::array({{{"type", "File"},
                                     {"action", "Add"},
                                     {"name", "vendor-readme.txt"},
                                     {"installationPath", "bin"}}})),
              {{"vendor-readme.txt", "installed by the vendor package\n"}});
  if (e) return fail(e);

  testing::AgentCoreDb db((root / "db" / "agent_packages_status.db").string());
  store::InstallationStatus inst;
  inst.Version = kVersion;
  inst.MessageID = "demo-message-1";
  inst.TransactionID = "demo-transaction";
  inst.ManifestTypeVersion = "v2";  // profile mode
  std::vector<store::PackageInstallationStatus> packages;
  for (auto [name, type] : {std::pair{"sample-vendor", "package-vendor"},
                            {"sample-settings", "agent"},
                            {"sample", "agent"},
                            {"sample-broken", "agent"},
                            {"sample-tools", "LRP"}}) {
    auto pkg = testing::StagedPackage(kVersion, name, type);
    pkg.InstallerPath = (root / "packages" / (std::string(name) + ".zip")).string();
    packages.push_back(pkg);
  }
  store::ProfileInstallationStatuses profile;
  profile.ProfileID = kProfileID;
  profile.ProfileDetails =
      json{{"id", kProfileID},
           {"modifiedTime", "2024-05-01T00:00:00Z"},
           {"configurations",
            json::array(
                {{{"packageName", "sample"},
                  {"fileName", "plugin/sample/sample_cfg.json"},
                  {"patch",
                   json::array({{{"op", "replace"}, {"path", "/interval"}, {"value", 15}}})}}})}}
          .dump();
  if (Error err = db.StageInstallation(inst, packages, {profile}); err) return fail(err);
  std::printf("staged installation %s (profile mode) with %zu packages and 1 profile in %s\n",
              kVersion, packages.size(), root.string().c_str());
  return 0;
}

int show(const fs::path& root) {
  testing::AgentCoreDb db((root / "db" / "agent_packages_status.db").string());
  auto inst = db.Installation(kVersion);
  if (!inst.ok()) return fail(inst.error());
  std::printf("installation %s: %s\n", inst->Version.c_str(), ToString(inst->Status).c_str());
  auto pkgs = db.Packages(kVersion);
  if (!pkgs.ok()) return fail(pkgs.error());
  for (const auto& p : *pkgs) {
    std::printf("package %s (%s): %s %s %s\n", p.Name.c_str(), p.Type.c_str(),
                ToString(p.Status).c_str(), p.ErrorCode.c_str(), p.SubErrorCode.c_str());
    if (!p.StackTrace.empty()) {
      std::string first = p.StackTrace.substr(0, p.StackTrace.find('\n'));
      std::printf("    %s\n", first.c_str());
    }
  }
  auto profile = db.Profile(kVersion, kProfileID);
  if (profile.ok()) {
    std::printf("profile %s: %s %s\n", profile->ProfileID.c_str(), profile->Status.c_str(),
                profile->ErrorCode.c_str());
  }
  auto own = db.TarvexInProgress();
  if (own.ok()) std::printf("own status row in progress: %lld\n", static_cast<long long>(*own));

  std::printf("service requests:");
  for (const std::string& line : demo::ServiceRequests(root.parent_path())) {
    std::printf("\n    %s", line.c_str());
  }
  std::printf("\n");
  return 0;
}

volatile std::sig_atomic_t stopServing = 0;

int serveCore(const fs::path& runtimeDir) {
  auto server = testing::CorePipeServer::Start(runtimeDir);
  if (!server.ok()) {
    std::fprintf(stderr, "tarvex-demo-stage: %s\n", server.error().message().c_str());
    return 1;
  }
  std::signal(SIGTERM, [](int) { stopServing = 1; });
  std::signal(SIGINT, [](int) { stopServing = 1; });
  // Files, not signals: the demo script drives the Windows build under Wine the same way.
  std::ofstream(runtimeDir / "core-ready") << "serving\n";
  std::size_t printed = 0;
  auto printNew = [&] {
    auto requests = (*server)->Requests();
    for (; printed < requests.size(); ++printed) {
      const auto& r = requests[printed];
      std::printf("%s %s (body %s)\n", r.method.c_str(), r.path.c_str(), r.body.c_str());
    }
    std::fflush(stdout);
  };
  while (!stopServing && !fs::exists(runtimeDir / "core-stop")) {
    (*server)->WaitForRequests(printed + 1, std::chrono::milliseconds(100));
    printNew();
  }
  printNew();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--show") return show(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--core") return serveCore(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--clean") {
    demo::RemoveServices(kServices);
    return 0;
  }
  if (argc == 2) return stage(argv[1]);
  std::fprintf(stderr, "usage: tarvex-demo-stage ROOT | --show ROOT | --core DIR | --clean\n");
  return 2;
}
