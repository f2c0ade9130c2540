// Installers and plug-ins run by the manifest engine on a real agent tree with the agent core's
// status database: what reaches the package's row (final status, installer log, installation
// variables). The programs are the stand-ins built with the tests, placed in the extracted package
// the way a package carries its installer.

#include "manifest/vendor_logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "fsutil/archive.h"
#include "manifest/service.h"
#include "manifest/test_support.h"
#include "restore_lists/restore_lists.h"
#include "store/status_store.h"
#include "testing/agent_core.h"
#include "testing/fake_clock.h"
#include "testing/pe_writer.h"
#include "testing/platform_facts.h"

namespace tarvex::manifest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Vars = std::map<std::string, std::string>;

constexpr char kVersion[] = "1.2.3";
constexpr char kEarlier[] = "log text from an earlier run";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

json Execute(std::vector<std::string> args, json extra = json::object()) {
  json op = {{"type", "File"}, {"action", "Execute"}, {"name", "setup"}, {"arguments", args}};
  op.update(extra);
  return op;
}

class VendorRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTesting();
    recovery::Lists().Clear();
    store::ResetCoreFileMarkForTesting();
    fs::create_directories(root_.root() / "agentcore");
    ASSERT_TRUE(
        testing::WritePeImage((root_.root() / "agentcore" / "platform-agent-core.exe").string(),
                              testing::PeWithProductVersion("1.2.3.4"))
            .ok());
    store::InstallationStatus installation;
    installation.Version = kVersion;
    ASSERT_TRUE(root_.db().StageInstallation(installation, {}).ok());
    setTimeout(30);
  }
  void TearDown() override {
    recovery::Lists().Clear();
    config::ResetForTesting();
  }

  void setTimeout(int seconds) {
    config::Config c;
    c.FileExecutionTimeoutInSeconds = seconds;
    config::SetForTesting(c);
  }

  // Stages a package row of `type` under a fresh name, builds its archive with `operations`,
  // extracts it, puts the stand-in programs in, and runs the manifest service on it. Returns the
  // stored row and the extracted folder.
  std::pair<store::PackageInstallationStatus, fs::path> Run(
      const std::string& type, const json& operations,
      std::optional<Vars> variables = std::nullopt) {
    std::string name = "pkg" + std::to_string(++packages_);
    store::PackageInstallationStatus record = testing::StagedPackage(kVersion, name, type);
    record.InstallerLogs = kEarlier;
    if (variables) record.InstallationVariables = store::InstallVariables(*variables);
    EXPECT_FALSE(root_.db().Insert(record));

    json manifest = {{"manifest_version", "1.0"},
                     {"name", name},
                     {"minimumAgentVersion", "1.0.0.0"},
                     {"operations", operations}};
    fs::path archive = root_.root() / "packages" / (name + ".zip");
    fs::path folder = root_.root() / "packages" / name;
    fs::create_directories(archive.parent_path());
    writeZip(archive, manifest.dump());
    EXPECT_TRUE(fsutil::Unzip("txn", archive.string(), folder.string()).ok());
    // Copies named as the manifests name them, with the system's program suffix.
    fs::copy_file(TARVEX_FAKE_INSTALLER, folder / ("setup" + std::string(testing::kProgramSuffix)));
    fs::copy_file(TARVEX_FAKE_PLUGIN, folder / ("plugin" + std::string(testing::kProgramSuffix)));

    Error err = NewService("manifest.json", folder.string(), record)->Process("txn", "../");
    EXPECT_FALSE(err) << err.message();
    auto row = root_.db().Package(kVersion, name);
    EXPECT_TRUE(row.ok()) << row.error().message();
    return {row.ok() ? *row : store::PackageInstallationStatus(), folder};
  }

  static void writeZip(const fs::path& path, const std::string& manifest) {
    int errorCode = 0;
    // libzip reads a name as UTF-8 on every system; the native one is UTF-16 on Windows.
    const std::u8string zipName = path.u8string();
    zip_t* z = zip_open(reinterpret_cast<const char*>(zipName.c_str()), ZIP_CREATE | ZIP_TRUNCATE,
                        &errorCode);
    ASSERT_NE(z, nullptr) << errorCode;
    zip_source_t* src = zip_source_buffer(z, manifest.data(), manifest.size(), 0);
    ASSERT_GE(zip_file_add(z, "manifest.json", src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(z);
    ASSERT_EQ(zip_close(z), 0);
  }

  testing::AgentRoot root_;
  testing::ScopedWorkingDir cwd_{root_.programDir()};
  testsupport::LogCapture log_{root_.root() / "test.log"};
  testing::FakeClock clock_;
  int packages_ = 0;
};

TEST_F(VendorRunTest, InstallerLogReachesTheRowWithinItsLimit) {
  // Vendors' installers log to places of their own, outside the package; the manifest names the
  // place as it is, or relative to the program's folder.
  const fs::path logFile = root_.root() / "vendor" / "install.log";
  fs::create_directories(logFile.parent_path());
  const std::string log = logFile.string();
  const std::vector<std::string> writesLog = {"--log", log, "5000"};
  struct Case {
    const char* what;
    std::string type;
    json operations;
    std::string wantStatus;
    // The stored text as a part of install.log: [offset, offset + length); npos keeps kEarlier.
    std::size_t offset, length;
    const char* wantLogged = "";
  } cases[] = {
      {"tail", "package-vendor",
       json::array({Execute(writesLog,
                            {{"logFile", log}, {"logMaxSize", 1000}, {"logReadFromTail", true}})}),
       "INSTALL_SUCCESS", 4000, 1000},
      {"head", "package-vendor",
       json::array({Execute(writesLog, {{"logFile", log}, {"logMaxSize", 1000}})}),
       "INSTALL_SUCCESS", 0, 1000},
      {"limit above the size", "package-vendor",
       json::array({Execute(writesLog, {{"logFile", log}, {"logMaxSize", 100000}})}),
       "INSTALL_SUCCESS", 0, 5000},
      {"no limit stores nothing", "package-vendor",
       json::array({Execute(writesLog, {{"logFile", log}})}), "INSTALL_SUCCESS", 0, 0},
      // Copied whatever the outcome of the installer.
      {"failed installer", "package-vendor",
       json::array({Execute({"--log", log, "5000", "--exit", "3"},
                            {{"logFile", log}, {"logMaxSize", 100}})}),
       "INSTALL_FAILURE", 0, 100},
      // The attributes come from the first "Execute" that names a log, for every "Execute".
      {"first named log", "package-vendor",
       json::array({Execute({"--log", log, "5000"}),
                    Execute({"--exit", "0"}, {{"logFile", log}, {"logMaxSize", 10}}),
                    Execute({"--exit", "0"}, {{"logFile", "other.log"}, {"logMaxSize", 10}})}),
       "INSTALL_SUCCESS", 0, 10},
      {"missing log", "package-vendor",
       json::array({Execute({"--exit", "0"}, {{"logFile", "missing.log"}, {"logMaxSize", 1000}})}),
       "INSTALL_SUCCESS", std::string::npos, 0,
       "TXGetContentReadAllError Skip setting logs to package Installation status.Error received "
       "from reading file at missing.log and err open "},
      {"relative to the program's folder", "package-vendor",
       json::array(
           {Execute(writesLog, {{"logFile", "../vendor/install.log"}, {"logMaxSize", 10}})}),
       "INSTALL_SUCCESS", 0, 10},
      {"no log named", "package-vendor", json::array({Execute(writesLog)}), "INSTALL_SUCCESS",
       std::string::npos, 0,
       "ErrorReadingManifest Not able to read vendor manifest.Skipping logs reading part for at "
       "manifest "},
      {"ordinary package", "agent",
       json::array({Execute(writesLog, {{"logFile", log}, {"logMaxSize", 1000}})}),
       "INSTALL_SUCCESS", std::string::npos, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t logged = log_.Text().size();
    fs::remove(logFile);
    auto [row, folder] = Run(c.type, c.operations);
    EXPECT_EQ(row.Status.str(), c.wantStatus);
    if (c.offset == std::string::npos) {
      EXPECT_EQ(row.InstallerLogs, kEarlier);
    } else {
      std::string full = ReadAll(logFile);
      ASSERT_EQ(full.size(), 5000u);
      EXPECT_EQ(row.InstallerLogs, full.substr(c.offset, c.length));
    }
    std::string text = log_.Text().substr(logged);
    EXPECT_THAT(text, HasSubstr(c.wantLogged));
    if (c.type != "package-vendor") {
      EXPECT_THAT(text, Not(HasSubstr("Logs attribute")));
    }
  }
  EXPECT_THAT(log_.Text(), HasSubstr(" and error no attribute found for log files"));
}

TEST_F(VendorRunTest, TimeoutSparesOnlyVendorPackages) {
  setTimeout(0);
  // The vendor installer is left running and ends by itself a moment later.
  auto [vendor, vendorFolder] =
      Run("package-vendor", json::array({Execute({"--sleep-ms", "500", "--log", "done", "4"})}));
  EXPECT_EQ(vendor.Status.str(), "INSTALL_SUCCESS");

  auto [agent, agentFolder] =
      Run("agent", json::array({Execute({"--sleep-ms", "60000"}, {{"restoreOnFailure", true}})}));
  EXPECT_EQ(agent.Status.str(), "INSTALL_FAILURE");
  EXPECT_THAT(log_.Text(), HasSubstr("TXExecuteTimeoutError : Timeout of 0 seconds Exceeded "
                                     "while executing file setup"));

  // It was not killed: it gets to its end.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadAll(vendorFolder / "done") != "inst" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ReadAll(vendorFolder / "done"), "inst");
}

TEST_F(VendorRunTest, PluginAnswerIsSavedWithThePackageRow) {
  struct Case {
    const char* what;
    std::string type;
    std::optional<Vars> before;
    Vars want;
  } cases[] = {
      {"no variables before", "agent", std::nullopt, {{"a", "1"}, {"b", "two words"}}},
      {"merged into what was there",
       "package-vendor",
       Vars{{"a", "old"}, {"keep", "k"}},
       {{"a", "1"}, {"b", "two words"}, {"keep", "k"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json op = {{"type", "File"},
               {"action", "Execute"},
               {"name", "plugin"},
               {"readResult", true},
               {"input", "go"},
               {"arguments", {"--read-request", "--body", R"({"a":"1","b":"two words"})"}}};
    auto [row, folder] = Run(c.type, json::array({op}), c.before);
    EXPECT_EQ(row.Status.str(), "INSTALL_SUCCESS");
    EXPECT_EQ(row.InstallationVariables.values(), c.want);
  }
}

}  // namespace
}  // namespace tarvex::manifest
