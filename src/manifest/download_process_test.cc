// Download and WebFunction operations applied through the manifest engine on a real agent tree,
// against a loopback server standing in for the platform's download and web-function services.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "fsutil/archive.h"
#include "fsutil/checksum.h"
#include "manifest/service.h"
#include "manifest/test_support.h"
#include "net/download_actions.h"
#include "platform/env.h"
#include "restore_lists/restore_lists.h"
#include "store/status_store.h"
#include "testing/agent_core.h"
#include "testing/fake_clock.h"
#include "testing/loopback_server.h"
#include "testing/scoped_env.h"
#include "testing/zip_builder.h"

namespace tarvex::manifest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kVersion[] = "1.2.3";
constexpr char kPackage[] = "pkg";
// Served by the loopback server, hashed for the manifest and compared with the file on disk, so
// the three cannot drift apart.
constexpr char kInstaller[] = "installer bytes";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Md5(std::string_view text) {
  fsutil::checksum::StringReader reader(text);
  return *(*fsutil::checksum::GetService(fsutil::checksum::kMD5))->Calculate(reader);
}

// Members are built in the order of their declaration and destroyed in reverse. root_ must
// therefore stay above cwd_ and log_, whose initialisers use its paths.
class DownloadProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This state belongs to the process, not to the fixture, so it is cleared here as well as in
    // TearDown; a test then starts clean whatever ran before it.
    config::ResetForTesting();
    recovery::Lists().Clear();
    store::ResetCoreFileMarkForTesting();
    server_.server().Get("/files/agent-setup.exe",
                         [](const httplib::Request&, httplib::Response& res) {
                           res.set_content(kInstaller, "application/octet-stream");
                         });
    // One route answers for both functions, and the captured last part of the path picks the
    // reply: a JSON object that can feed templates, or plain text to be saved as a file.
    server_.server().Get(
        "/base/webFunctions/endpoints/ep-9/providers/cfg/functions/(layout|license)",
        [](const httplib::Request& req, httplib::Response& res) {
          if (req.matches[1] == "layout") {
            res.set_content(R"({"file":"agent-setup.exe","dir":"bin"})", "application/json");
          } else {
            res.set_content("LICENSE-KEY-1", "text/plain");
          }
        });
    server_.Start();
    // "ep-9" and "/base" have to agree with the route registered above, or the web functions would
    // find no handler. The URL is asked for after Start, when the server is listening.
    net::SetAgentSettings({"ep-9", server_.URL("/base"), "3.0.0", "", ""});
    record_ = testing::StagedPackage(kVersion, kPackage);
    store::InstallationStatus installation;
    installation.Version = kVersion;
    // The package row has to be in the database before a run, because Row() reads the outcome from
    // there.
    ASSERT_TRUE(root_.db().StageInstallation(installation, {record_}).ok());
  }
  void TearDown() override {
    net::SetAgentSettings({});
    recovery::Lists().Clear();
    config::ResetForTesting();
  }

  fs::path at(const std::string& relative) const { return root_.root() / relative; }

  // Goes the whole way of a package: manifest into a zip, the zip unpacked, then the service run
  // on that folder. The checks are EXPECT because ASSERT needs a function that returns void.
  Error Run(const json& operations) {
    json manifest = {{"manifest_version", "1.0"},
                     {"name", kPackage},
                     {"minimumAgentVersion", "1.0.0.0"},
                     {"operations", operations}};
    fs::create_directories(at("packages"));
    std::string archive = at("packages/pkg.zip").string();
    std::string folder = at("packages/pkg").string();
    EXPECT_TRUE(testing::ZipBuilder().File("manifest.json", manifest.dump()).Write(archive).ok());
    EXPECT_TRUE(fsutil::Unzip("txn", archive, folder).ok());
    return NewService("manifest.json", folder, record_)->Process("txn", "../");
  }

  // A missing row is reported and an empty one returned, so the caller's own checks fail instead
  // of reading through a bad result.
  store::PackageInstallationStatus Row() const {
    auto row = root_.db().Package(kVersion, kPackage);
    EXPECT_TRUE(row.ok());
    return row.ok() ? *row : store::PackageInstallationStatus();
  }

  testing::NoProxyEnv noProxy_;
  // Both variables start unset, so a value seen later can only have been put there during the
  // test.
  testing::ScopedEnv layout_{"TX_NET_LAYOUT", std::nullopt};
  testing::ScopedEnv license_{"TX_NET_LICENSE", std::nullopt};
  testing::AgentRoot root_;
  testing::ScopedWorkingDir cwd_{root_.programDir()};
  testsupport::LogCapture log_{root_.root() / "test.log"};
  testing::FakeClock clock_;
  testing::LoopbackServer server_;
  store::PackageInstallationStatus record_;
};

TEST_F(DownloadProcessTest, WebFunctionValuesFeedTheDownloadsThatFollow) {
  // The order matters: templates are rendered just before each operation runs, so the second one
  // sees the variable set by the first. "{{.file}}" becomes "agent-setup.exe" and "../{{.dir}}"
  // becomes "../bin", which from the program's folder is bin below the root. The keys of
  // templateFields are the member names, such as InstallationPath, not the JSON names.
  json ops = json::array({
      // The layout comes into the environment...
      {{"type", "File"},
       {"action", "WebFunction"},
       {"webFunction",
        {{"Name", "layout"}, {"Provider", "cfg"}, {"EnvironmentVariable", "TX_NET_LAYOUT"}}}},
      // ...and names the file and folder of the download through templates.
      {{"type", "File"},
       {"action", "Download"},
       {"name", "{{.file}}"},
       {"installationPath", "../{{.dir}}"},
       {"url", server_.URL("/files/agent-setup.exe")},
       {"fileHash", Md5(kInstaller)},
       {"fileHashType", "MD5"},
       {"templateFields", {{"Name", "TX_NET_LAYOUT"}, {"InstallationPath", "TX_NET_LAYOUT"}}}},
      // A web function saved as a file below the agent root.
      {{"type", "File"},
       {"action", "WebFunction"},
       {"name", "license.txt"},
       {"webFunction", {{"Name", "license"}, {"Provider", "cfg"}, {"InstallationPath", "conf"}}}},
  });
  Error err = Run(ops);
  ASSERT_TRUE(err.ok()) << err.message();
  store::PackageInstallationStatus row = Row();
  EXPECT_EQ(row.Status, "INSTALL_SUCCESS") << row.StackTrace;
  EXPECT_EQ(ReadAll(at("bin/agent-setup.exe")), kInstaller);
  EXPECT_EQ(ReadAll(at("conf/license.txt")), "LICENSE-KEY-1");
  EXPECT_EQ(platform::GetEnv("TX_NET_LAYOUT"), R"({"file":"agent-setup.exe","dir":"bin"})");
  auto seen = server_.Requests();
  // One request for each operation: layout, download, license. The loop then checks that the
  // download carries the endpoint header as well.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(s.header("Endpointid"), "ep-9") << s.path;
}

TEST_F(DownloadProcessTest, AFailedDownloadFailsThePackageAndLeavesNoFile) {
  // The hash has the length of an MD5 in hex but is not that of the served bytes, so the download
  // itself succeeds and only the comparison fails.
  json ops = json::array({
      {{"type", "File"},
       {"action", "Download"},
       {"name", "agent-setup.exe"},
       {"installationPath", "../bin"},
       {"url", server_.URL("/files/agent-setup.exe")},
       {"fileHash", std::string(32, '0')},
       {"fileHashType", "MD5"},
       {"restoreOnFailure", true}},
  });
  Error err = Run(ops);
  EXPECT_TRUE(err.ok()) << err.message();  // operation failures end in the row
  store::PackageInstallationStatus row = Row();
  EXPECT_EQ(row.Status, "INSTALL_FAILURE");
  EXPECT_THAT(row.StackTrace,
              HasSubstr("TXFileOperationError : File operation failed. Error:- Download | "
                        "ChecksumValidationFailed | Unable to Download file for configuration : "));
  EXPECT_THAT(row.StackTrace, HasSubstr("with error : Checksum validation failed"));
  EXPECT_FALSE(fs::exists(at("bin/agent-setup.exe")));
  // The folder may have been made before the check failed, but nothing may remain in it, not even
  // a partial file under another name.
  EXPECT_TRUE(!fs::exists(at("bin")) || fs::is_empty(at("bin")));
}

// A download writes where its manifest says, relative to the program's folder: never outside the
// agent tree, and nothing is fetched for a destination that is refused.
TEST_F(DownloadProcessTest, DestinationsOutsideTheAgentTreeAreRefused) {
  // No hash is given, so a refusal cannot come from the checksum.
  auto download = [&](const std::string& folder, const std::string& name) {
    return json{{"type", "File"},
                {"action", "Download"},
                {"name", name},
                {"installationPath", folder},
                {"url", server_.URL("/files/agent-setup.exe")},
                {"restoreOnFailure", true}};
  };
  // Names of this test's own beside the root, which is a fresh folder in the temporary folder.
  const std::string tag = root_.root().filename().string();
  const fs::path beside = root_.root().parent_path();
  // Downloads start from the program's folder, one level below the root, so "../../" is needed to
  // get beside the root. The web function's folder starts from the root itself, where a single
  // "../" is enough.
  struct Case {
    const char* what;
    json operation;
  } cases[] = {
      {"folder above the tree", download("../../" + tag + "-outside", "agent-setup.exe")},
      {"absolute folder", download((beside / (tag + "-abs")).string(), "a.exe")},
      {"name climbing out", download("../bin", "../../../" + tag + "-escape.exe")},
      {"web function folder above the tree",
       {{"type", "File"},
        {"action", "WebFunction"},
        {"name", "license.txt"},
        {"webFunction",
         {{"Name", "license"}, {"Provider", "cfg"}, {"InstallationPath", "../" + tag + "-x"}}},
        {"restoreOnFailure", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Requests add up in the server, so they are cleared to make the check for none apply to this
    // case alone.
    server_.ClearRequests();
    Error err = Run(json::array({c.operation}));
    EXPECT_TRUE(err.ok()) << err.message();
    store::PackageInstallationStatus row = Row();
    EXPECT_EQ(row.Status, "INSTALL_FAILURE");
    // The same code is expected from both kinds of operation, so the test ties the failure to the
    // path rule and not to some other error.
    EXPECT_THAT(row.StackTrace, HasSubstr("TXPathOutsideBaseError"));
    // With no request seen, the destination must have been refused before anything was fetched.
    EXPECT_TRUE(server_.Requests().empty());
  }
  for (const char* outside : {"-outside", "-abs", "-escape.exe", "-x"}) {
    EXPECT_FALSE(fs::exists(beside / (tag + outside))) << outside;
  }
}

}  // namespace
}  // namespace tarvex::manifest
