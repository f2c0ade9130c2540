// The demo's sample, end to end through the built tool: stage an agent tree and installation,
// apply its packages through the manifest engine, then read the rows and the tree back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/run_program.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DemoTest, SamplePackagesSucceedAndRollBack) {
  fs::path root = fs::temp_directory_path() / "tarvex_demo_e2e" / "Quillstream";
  fs::remove_all(root.parent_path());
  fs::create_directories(root / "tarvex");
  const fs::path cwd = root.parent_path();

  auto staged = tarvex::testing::RunProgram(TARVEX_DEMO_STAGE, "'" + root.string() + "'", cwd);
  ASSERT_EQ(staged.status, 0) << staged.err;
  const std::string confBefore = slurp(root / "bin" / "agent.conf");

  auto applied =
      tarvex::testing::RunProgram(TARVEX_DEMO_STAGE, "--apply '" + root.string() + "'", cwd);
  ASSERT_EQ(applied.status, 0) << applied.err;

  auto shown =
      tarvex::testing::RunProgram(TARVEX_DEMO_STAGE, "--show '" + root.string() + "'", cwd);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("package sample-tools (LRP): INSTALL_SUCCESS"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("package sample-broken (LRP): INSTALL_FAILURE Err_Tarvex_Internal "
                           "Err_Tarvex_InstallFailure TXManifestProcessError"),
            std::string::npos)
      << shown.out;

  // The successful package's file is in place; the failed one's rename was undone and no
  // backup copy is left behind.
  EXPECT_TRUE(fs::exists(root / "bin" / "sample-tool.sh"));
  EXPECT_EQ(slurp(root / "bin" / "agent.conf"), confBefore);
  for (const auto& e : fs::recursive_directory_iterator(root / "bin")) {
    EXPECT_EQ(e.path().string().find(".BK"), std::string::npos) << e.path();
  }
  std::string log = slurp(root / "tarvex" / "platform-tarvex.log");
  EXPECT_NE(log.find("Restore : Restore package sample-broken"), std::string::npos);
  fs::remove_all(root.parent_path());
}

}  // namespace
