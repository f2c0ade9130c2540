// The demo's sample, end to end: the staging tool stages it as the agent core would, the program
// applies it from its own folder, and the tool reads the rows back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/env.h"
#include "testing/core_pipe_server.h"
#include "testing/platform_facts.h"
#include "testing/run_program.h"
#include "testing/scoped_env.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DemoTest, SampleInstallationAppliedByTheProgram) {
  const fs::path base =
      fs::temp_directory_path() / ("qs-demo-" + std::to_string(std::random_device()()));
  const fs::path root = base / "Quillstream";
  fs::create_directories(root / "tarvex");
  fs::create_directories(base / "run");
  const fs::path program =
      root / "tarvex" / (std::string("platform-tarvex") + tarvex::testing::kProgramSuffix);
  fs::copy_file(TARVEX_TIMESCALED_PROGRAM, program);
#ifdef TARVEX_CURL_DLL
  fs::copy_file(TARVEX_CURL_DLL, root / "tarvex" / "libcurl.dll");
#endif

  auto core = tarvex::testing::CorePipeServer::Start(base / "run");
  ASSERT_TRUE(core.ok()) << core.error().message();

  // The services the staging installs are the system's own on Windows: taken away at the end,
  // whatever the outcome.
  struct Clean {
    fs::path base;
    ~Clean() {
      (void)tarvex::testing::RunProgram(TARVEX_DEMO_STAGE, std::vector<std::string>{"--clean"},
                                        base);
      std::error_code ec;
      fs::remove_all(base, ec);
    }
  } clean{base};
  auto staged =
      tarvex::testing::RunProgram(TARVEX_DEMO_STAGE, std::vector<std::string>{root.string()}, base);
  ASSERT_EQ(staged.status, 0) << staged.err;

  // The scripted systemctl first on the search path (where the system has one).
  const std::string searchPath = tarvex::platform::GetEnv("PATH").value_or("");
  tarvex::testing::ScopedEnv path(
      "PATH", (base / "bin").string() + (tarvex::testing::kOnWindows ? ";" : ":") + searchPath);
  tarvex::testing::ScopedEnv runtime("TARVEX_RUNTIME_DIR", (base / "run").string());
  tarvex::testing::ScopedEnv timeScale("TARVEX_TEST_TIME_SCALE", "0.01");
  auto ran = tarvex::testing::RunProgram(
      program.string(),
      {"", "", "demo-endpoint", "Quillstream", "https://platform.example.invalid", "2.4.0"},
      root / "tarvex");
  ASSERT_EQ(ran.status, 0) << ran.err;

  auto shown = tarvex::testing::RunProgram(TARVEX_DEMO_STAGE,
                                           std::vector<std::string>{"--show", root.string()}, base);
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string log = slurp(root / "tarvex" / "platform-tarvex.log");
  for (const char* line : {
           "package sample-tools (LRP): INSTALL_SUCCESS",
           "package sample-settings (agent): INSTALL_SUCCESS",
           "package sample (agent): INSTALL_SUCCESS",
           "package sample-broken (agent): INSTALL_FAILURE Err_Tarvex_Internal",
           "package sample-vendor (package-vendor): INSTALL_SUCCESS",
           "profile 5f0c6a5e-0000-4000-8000-000000000001: SUCCESS",
           "own status row in progress: 1",
       }) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out << log;
  }
  // The package that stops the helper service reached it, through systemctl or the manager.
  const std::string helperStop = tarvex::testing::kOnWindows
                                     ? "service manager: stop SampleHelper"
                                     : "systemctl stop --no-block --no-ask-password -- "
                                       "SampleHelper.service";
  EXPECT_NE(shown.out.find(helperStop), std::string::npos) << shown.out << log;
  // The merge, then the patch, reached the settings; the profile reached the plug-in's file; the
  // failed package's rename was undone.
  const std::string settings = slurp(root / "config" / "agent_settings.json");
  EXPECT_NE(settings.find("\"pollSeconds\": 30"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"mode\": \"quiet\""), std::string::npos) << settings;
  EXPECT_NE(slurp(root / "plugin" / "sample" / "sample_cfg.json").find("15"), std::string::npos);
  EXPECT_TRUE(fs::exists(root / "bin" / "sample-tool.sh"));
  EXPECT_EQ(slurp(root / "bin" / "agent.conf"), "mode=normal\n");
  EXPECT_NE(log.find("Restore : Restore package sample-broken"), std::string::npos);
  auto requests = (*core)->Requests();
  ASSERT_EQ(requests.size(), 1u) << log;
  EXPECT_EQ(requests[0].path, "/installcomplete");
}

}  // namespace
