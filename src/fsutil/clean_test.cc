/*
 * Builds a small agent tree in a temporary folder and checks which files survive the backup
 * clean-up, then checks the status error codes and the system description. The fixture writes the
 * files and points the shared service settings at a program path inside the tree, since the
 * clean-up finds its root from that path. Its tests then look at what is left on disk.
 */
#include "fsutil/clean.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/service_init.h"
#include "fsutil/os_info.h"
#include "fsutil/test_support.h"
#include "testing/platform_facts.h"

namespace tarvex::fsutil {
namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::MakeLink;
using testsupport::TempDir;
using testsupport::WriteFile;

std::vector<std::string> files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // is_directory() follows links, so a link to a folder needs the first test to be listed as an
    // entry of its own.
    if (e.is_symlink() || !e.is_directory())
      out.push_back(e.path().lexically_relative(root).generic_string());
  }
  // Directory iteration has no fixed order; sorting lets the result be compared with a literal
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

class ClearOldBackupFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Spelled as the system spells the program's own path.
    root_ = (dir_.path() / "Program Files" / "Quillstream").string();
    // Six files: four carry the marker, two of them with version 1.2.3. In "c.BK.1.2.3" the marker
    // sits mid-name, so matching only the extension would miss it.
    for (const char* f :
         {"a.json.1.2.3.BK", "conf/a.json.1.2.2.BK", "conf/b.json", "conf/deep/c.BK.1.2.3",
          "conf/deep/d.cfg.0.9.BK", "tarvex/platform-tarvex"}) {
      WriteFile(fs::path(root_) / f, "x");
    }
    // The settings outlive a test, so they are set again before each one.
    config::GetServiceInit().SetupOsArgs(
        "", "", {(fs::path(root_) / "tarvex" / "platform-tarvex").string()}, -1, -1);
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(ClearOldBackupFileTest, KeepsTheCurrentVersionsCopies) {
  ASSERT_FALSE(ClearOldBackupFile("t", "1.2.3"));
  // "a.json.1.2.2.BK" and "d.cfg.0.9.BK" are gone: both have the marker but not "1.2.3".
  EXPECT_EQ(files(root_),
            (std::vector<std::string>{"a.json.1.2.3.BK", "conf/b.json", "conf/deep/c.BK.1.2.3",
                                      "tarvex/platform-tarvex"}));
}

TEST_F(ClearOldBackupFileTest, WithoutVersionRemovesEveryCopy) {
  ASSERT_FALSE(ClearOldBackupFile("t", ""));
  EXPECT_EQ(files(root_), (std::vector<std::string>{"conf/b.json", "tarvex/platform-tarvex"}));
}

// Copies reached only through a link are not the agent's: never followed.
TEST_F(ClearOldBackupFileTest, CopiesReachedThroughALinkAreLeftAlone) {
  WriteFile(dir_ / "elsewhere/e.1.0.BK", "x");
  if (std::string why = MakeLink(dir_ / "elsewhere", fs::path(root_) / "linked"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // Neither pass would spare "e.1.0.BK" by its version, so its survival shows that the link was
  // not followed.
  for (const std::string version : {"1.2.3", ""}) {
    ASSERT_FALSE(ClearOldBackupFile("t", version));
    EXPECT_TRUE(fs::is_symlink(fs::path(root_) / "linked"));
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere/e.1.0.BK")) << version;
  }
}

TEST_F(ClearOldBackupFileTest, NoAgentRootIsAnError) {
  // Replaces the path given by SetUp with one that has no "Quillstream" folder above it.
  config::GetServiceInit().SetupOsArgs(
      "", "", {(dir_.path() / "other" / "bin" / "platform-tarvex").string()}, -1, -1);
  EXPECT_EQ(ClearOldBackupFile("t", "1.2.3").message(), "Quillstream directory path is empty");
  EXPECT_EQ(files(root_).size(), 6u);
}

TEST(DeleteBackupTest, FoldersWithoutTheAgentNameAreLeftAlone) {
  TempDir dir;
  WriteFile(dir / "other/a.BK", "x");
  // The name matches the marker, so only the path rule can save this file.
  DeleteFileWithSpecificExtension("t", dir / "other", ".BK");
  EXPECT_TRUE(fs::exists(dir / "other/a.BK"));
  // A missing folder is no failure and logs nothing.
  LogCapture log(dir);
  DeleteManifestVersionSpecificBackup("t", dir / "Quillstream", ".BK", "1");
  EXPECT_EQ(log.Text(), "");
}

TEST(StatusErrorDetailsTest, CodesFollowTheStatus) {
  const std::string diskfull = "FileSystem | Diskfull | TXFileCopyError : no space";
  struct Case {
    std::string text, status, code, sub;
  } cases[] = {
      {"anything", "SUCCESS", "", ""},
      {diskfull, "INPROGRESS", "", ""},
      {diskfull, "FAILURE", "Err_Tarvex_FileSystem", "Err_Tarvex_Diskfull"},
      {"Network | Proxy | refused", "INVALID", "Err_Tarvex_Network", "Err_Tarvex_Proxy"},
      {"no classification", "RESTORE_FAILURE", "Err_Tarvex_Internal", "Err_Tarvex_Operational"},
      {diskfull, "INSTALL_FAILURE", "Err_Tarvex_Internal", "Err_Tarvex_InstallFailure"},
      {diskfull, "UNINSTALL_FAILURE", "Err_Tarvex_Internal", "Err_Tarvex_InstallFailure"},
  };
  for (const auto& c : cases) {
    auto [code, sub, trace] = GetStatusErrorDetails(c.text, c.status);
    EXPECT_EQ(code, c.code) << c.status;
    EXPECT_EQ(sub, c.sub) << c.status;
    EXPECT_EQ(trace, c.text) << c.status;
  }
}

TEST(OSInfoTest, DescribesThisSystem) {
  OSInfo info = GetOSInfo();
  if (testing::kOnWindows) {
    // From the registry, which every Windows has.
    EXPECT_EQ(info.Type, "windows");
    EXPECT_FALSE(info.Name.empty());
    EXPECT_FALSE(info.Version.empty());
    return;
  }
  if (!fs::exists("/etc/os-release") && !fs::exists("/usr/lib/os-release")) {
    // The joined text is empty only when all three fields are.
    EXPECT_EQ(info.Name + info.Type + info.Version, "");
    return;
  }
  EXPECT_EQ(info.Type, "linux");
  EXPECT_FALSE(info.Name.empty());
}

}  // namespace
}  // namespace tarvex::fsutil
