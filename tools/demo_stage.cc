// Stages the built-in sample installation the demo runs the program on, the way the agent core
// stages one (database rows, package archives, an agent tree), and prints the status rows after
// the run. Developer tool; never shipped.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"
#include "store/records.h"
#include "testing/agent_core.h"
#include "testing/zip_builder.h"

namespace fs = std::filesystem;
using namespace tarvex;

namespace {

constexpr char kVersion[] = "1.2.3";

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

int stage(const fs::path& root) {
  fs::create_directories(root / "config");
  fs::create_directories(root / "agentcore");
  fs::create_directories(root / "packages");
  std::ofstream(root / "config" / "platform_agent_core_cfg.json")
      << "{\n\t\"logLevel\": \"INFO\",\n\t\"pollSeconds\": 60\n}\n";

  // One package that adds a file to the agent tree after checking its digest, and one vendor
  // package, as the agent core would have downloaded them.
  const std::string tool = "#!/bin/sh\necho sample tool\n";
  Error e = testing::ZipBuilder()
                .File("manifest.json", R"({
  "name": "sample-lrp", "type": "LRP", "version": "1.0.0", "manifest_version": "1.0",
  "minimumAgentVersion": "0.0.0", "backup": ["config"],
  "operations": [
    {"type": "File", "action": "Add", "name": "sample-tool.sh", "installationPath": "bin"}
  ]
})")
                .File("sample-tool.sh", tool, 0100755)
                .Write((root / "packages" / "sample-lrp.zip").string());
  if (e) return fail(e);

  testing::AgentCoreDb db((root / "db" / "agent_packages_status.db").string());
  store::InstallationStatus inst;
  inst.Version = kVersion;
  inst.MessageID = "message-1";
  inst.TransactionID = "demo-transaction";
  inst.ManifestTypeVersion = "v1";
  auto pkg = testing::StagedPackage(kVersion, "sample-lrp", "LRP");
  pkg.InstallerPath = (root / "packages" / "sample-lrp.zip").string();
  if (Error err = db.StageInstallation(inst, {pkg}); err) return fail(err);
  std::printf("staged installation %s with package sample-lrp in %s\n", kVersion,
              root.string().c_str());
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
    std::printf("package %s (%s): %s %s %s %s\n", p.Name.c_str(), p.Type.c_str(),
                ToString(p.Status).c_str(), p.ErrorCode.c_str(), p.SubErrorCode.c_str(),
                p.StackTrace.c_str());
  }
  auto own = db.TarvexInProgress();
  if (own.ok()) std::printf("own status row in progress: %lld\n", static_cast<long long>(*own));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--show") return show(argv[2]);
  if (argc == 2) return stage(argv[1]);
  std::fprintf(stderr, "usage: tarvex-demo-stage ROOT | --show ROOT\n");
  return 2;
}
