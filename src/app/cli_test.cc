// Runs the built program, as the agent core does, for the parser's own commands and switches.
#include "app/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "app/build_info.h"
#include "base/time.h"
#include "platform/process_info.h"
#include "testing/agent_core.h"
#include "testing/platform_facts.h"
#include "testing/run_program.h"
#include "testing/scoped_env.h"

namespace tarvex::app {
namespace {

using Outcome = testing::ProgramOutcome;

// The C runtime of Windows writes a standard stream in text mode, each line break as "\r\n", as
// console programs there do; the texts are compared by their lines.
std::string withPlainLineBreaks(std::string text) {
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

Outcome runProgram(const std::string& arguments, const std::filesystem::path& cwd) {
  Outcome o = testing::RunProgram(TARVEX_PROGRAM, arguments, cwd);
  o.out = withPlainLineBreaks(o.out + o.err);  // the parser prints some texts on either stream
  return o;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("cli_test_" + std::to_string(platform::ProcessID()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(CliTest, VersionCommandPrintsTheRecordOnly) {
  Outcome o = runProgram("Version", dir_);
  EXPECT_EQ(o.status, 0);
  auto j = nlohmann::json::parse(o.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"build_sha", "compiled_on", "file_version", "lastModifiedOn",
                                      "name", "product_version", "running_since"}));
  EXPECT_EQ(j["lastModifiedOn"], "0001-01-01T00:00:00Z");
  // The program reports the build it came from: the stamp taken when it was last linked, its
  // compile time in the zone it was written in.
  auto stamped = Time::ParseRfc1123Z(build::kCompiledOn);
  ASSERT_TRUE(stamped.ok()) << build::kCompiledOn;
  EXPECT_EQ(j["compiled_on"], stamped->Rfc3339());
  EXPECT_EQ(j["build_sha"], build::kBuildSha);
  EXPECT_TRUE(
      std::regex_match(j["file_version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "no log, no lock files";
}

TEST_F(CliTest, StartsWithoutTheNetworkLibraries) {
  // libcurl and the dozens of libraries under it are bound on the first request: linked again,
  // they would be mapped and initialised at every start, `Version` included.
  testing::ScopedEnv trace("LD_TRACE_LOADED_OBJECTS", "1");
  Outcome o = runProgram("Version", dir_);
  if (o.out.find("libc.so") == std::string::npos) GTEST_SKIP() << "the loader lists nothing";
  EXPECT_EQ(o.out.find("libcurl"), std::string::npos) << o.out;
}

TEST_F(CliTest, HelpAndVersionSwitchesPrintTheParserTexts) {
  Outcome version = runProgram("Version", dir_);
  const std::string product =
      nlohmann::json::parse(version.out)["product_version"].get<std::string>();
  ASSERT_FALSE(product.empty());
  // The program is named by its file, as the system shows it.
  const std::string nameAndVersion =
      "platform-tarvex" + std::string(testing::kProgramSuffix) + " version " + product + "\n";
  for (const char* arg : {"--help", "-h", "help"}) {
    Outcome o = runProgram(arg, dir_);
    EXPECT_EQ(o.status, 0) << arg;
    EXPECT_TRUE(o.out.starts_with(nameAndVersion)) << arg << ": " << o.out;
    EXPECT_NE(o.out.find("Version"), std::string::npos) << arg << ": " << o.out;
    EXPECT_NE(o.out.find("Binary Version Information"), std::string::npos) << arg;
  }
  Outcome v = runProgram("--version", dir_);
  EXPECT_EQ(v.out, nameAndVersion);
}

TEST_F(CliTest, AnythingElseGoesToTheRun) {
  // A status database with nothing pending, so the run ends as soon as it has looked.
  ASSERT_FALSE(
      testing::AgentCoreDb((dir_ / "db" / "agent_packages_status.db").string()).CreateSchema());
  std::filesystem::create_directories(dir_ / "tarvex");
  testing::ScopedEnv runtime("TARVEX_RUNTIME_DIR", dir_.string());
  // Switch-like texts after the first argument belong to the run, never to the parser.
  Outcome o = runProgram(
      "cfg.json log.txt ep Quillstream https://x 1.0 '-----BEGIN KEY-----' "
      "--help",
      dir_ / "tarvex");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.find("Binary Version Information"), std::string::npos) << o.out;
  // The run's start-up print, with the key masked.
  EXPECT_NE(o.out.find("TXInitialization: Starting Tarvex with args : ["), std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("BEGIN KEY"), std::string::npos) << o.out;
}

TEST_F(CliTest, ProgramFolderThatCannotBeMadeAbsoluteExitsWithOne) {
  if (testing::kOnWindows) {
    GTEST_SKIP() << "needs a working folder removed under a running process and a program started "
                    "under another name (bash's exec -a); Windows refuses to remove a folder in "
                    "use";
  }
  // Started by a relative name from a folder that no longer exists.
  std::filesystem::path gone = dir_ / "gone";
  std::filesystem::create_directories(gone);
  testing::ScopedEnv runtime("TARVEX_RUNTIME_DIR", dir_.string());
  Outcome o = testing::RunProgram(
      "bash",
      "-c 'rmdir \"$PWD\" && exec -a ./platform-tarvex " + std::string(TARVEX_PROGRAM) + "'", gone);
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.out.find("TXFilePathError: Retrieval of absolute file path failed for "
                       "./platform-tarvex; Error: "),
            std::string::npos)
      << o.out;
}

TEST(MaskedArgsTest, HidesKeyAndProxySetting) {
  std::vector<std::string> args{"p", "c", "l", "e", "s", "u", "v", "PEM", "BASE64"};
  auto shown = MaskedArgs(args);
  EXPECT_EQ(shown[7], "******");
  EXPECT_EQ(shown[8], "******");
  EXPECT_EQ(shown[6], "v");
  EXPECT_EQ(MaskedArgs({"p"}).size(), 1u);
}

}  // namespace
}  // namespace tarvex::app
