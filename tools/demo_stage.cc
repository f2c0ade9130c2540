// The demo's helper: stages the built-in sample installation the way the agent core stages one
// (database rows, package archives, an agent tree with the core's executable), applies its
// packages through the manifest engine the way the package run will (extract next to the
// archive, hand "manifest.json" to the manifest service), and prints the status rows.
// Developer tool; never shipped.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"
#include "fsutil/archive.h"
#include "fsutil/checksum.h"
#include "log/log.h"
#include "manifest/service.h"
#include "store/records.h"
#include "testing/agent_core.h"
#include "testing/pe_writer.h"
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

  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "agent.conf") << "mode=normal\n";
  if (Error e = testing::WritePeImage((root / "agentcore" / "platform-agent-core.exe").string(),
                                      testing::PeWithProductVersion("2.4.0"));
      e) {
    return fail(e);
  }

  // A package that adds a tool to the agent tree after checking its digest...
  const std::string tool = "#!/bin/sh\necho sample tool\n";
  Error e = testing::ZipBuilder()
                .File("manifest.json", R"({
  "name": "sample-tools", "type": "LRP", "version": "1.0.0", "manifest_version": "1.0",
  "minimumAgentVersion": "2.0.0", "backup": ["bin"],
  "operations": [
    {"type": "File", "action": "Add", "name": "sample-tool.sh", "installationPath": "bin",
     "fileHash": "a54565bb957c23ce8298497cadb023a7", "fileHashType": "MD5"}
  ]
})")
                .File("sample-tool.sh", tool, 0100755)
                .Write((root / "packages" / "sample-tools.zip").string());
  if (e) return fail(e);
  // ...and one that renames the agent's configuration, then ships a file whose digest does not
  // match: it fails and asks for a restore, so the rename is undone.
  e = testing::ZipBuilder()
          .File("manifest.json", R"({
  "name": "sample-broken", "type": "agent", "version": "1.0.0", "manifest_version": "1.0",
  "minimumAgentVersion": "2.0.0", "backup": ["bin"],
  "operations": [
    {"type": "File", "action": "Rename", "name": "agent.conf", "newFileName": "agent.conf.old",
     "installationPath": "bin", "restoreOnFailure": true, "assertSrcFileExist": true},
    {"type": "File", "action": "Add", "name": "payload.bin", "installationPath": "bin",
     "fileHash": "00000000000000000000000000000000", "fileHashType": "MD5"}
  ]
})")
          .File("payload.bin", "payload")
          .Write((root / "packages" / "sample-broken.zip").string());
  if (e) return fail(e);

  testing::AgentCoreDb db((root / "db" / "agent_packages_status.db").string());
  store::InstallationStatus inst;
  inst.Version = kVersion;
  inst.MessageID = "message-1";
  inst.TransactionID = "demo-transaction";
  inst.ManifestTypeVersion = "v1";
  std::vector<store::PackageInstallationStatus> packages;
  for (const char* name : {"sample-tools", "sample-broken"}) {
    auto pkg = testing::StagedPackage(kVersion, name, "LRP");
    pkg.InstallerPath = (root / "packages" / (std::string(name) + ".zip")).string();
    packages.push_back(pkg);
  }
  if (Error err = db.StageInstallation(inst, packages); err) return fail(err);
  std::printf("staged installation %s with packages sample-tools and sample-broken in %s\n",
              kVersion, root.string().c_str());
  return 0;
}

// Applies every staged package from the program's folder ("../" is the agent root).
int apply(const fs::path& root) {
  testing::ScopedWorkingDir cwd(root / "tarvex");
  log::Config lc;
  lc.FileName = (root / "tarvex" / "platform-tarvex.log").string();
  lc.ServiceName = "platform-tarvex";
  (void)log::Create(lc);
  testing::AgentCoreDb db((root / "db" / "agent_packages_status.db").string());
  auto inst = db.Installation(kVersion);
  if (!inst.ok()) return fail(inst.error());
  auto pkgs = db.Packages(kVersion);
  if (!pkgs.ok()) return fail(pkgs.error());
  for (const auto& p : *pkgs) {
    fs::path archive = p.InstallerPath;
    fs::path folder = archive.parent_path() / archive.stem();
    if (Error e = fsutil::Unzip(inst->TransactionID, archive.string(), folder.string()); e) {
      return fail(e);
    }
    Error e = manifest::NewService(folder / "manifest.json", folder.string(), p)
                  ->Process(inst->TransactionID, "../");
    std::printf("applied %s%s%s\n", p.Name.c_str(), e ? ": " : "", e.message().c_str());
  }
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
  if (argc == 3 && std::string(argv[1]) == "--apply") return apply(argv[2]);
  if (argc == 2) return stage(argv[1]);
  std::fprintf(stderr, "usage: tarvex-demo-stage ROOT | --apply ROOT | --show ROOT\n");
  return 2;
}
