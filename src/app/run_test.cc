// The start-up sequence of a run in this process, with the clock faked, up to the look-up of the
// pending installation (there is none).

#include "app/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "config/config.h"
#include "config/run_settings.h"
#include "log/log.h"
#include "platform/named_objects.h"
#include "platform/own_scope.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"

namespace tarvex::app {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The time of day of the first line holding `text`, in microseconds; -1 when there is none.
long long stampOf(const std::string& log, const std::string& text) {
  std::size_t pos = log.find(text);
  if (pos == std::string::npos) return -1;
  std::size_t begin = log.rfind('\n', pos);
  begin = begin == std::string::npos ? 0 : begin + 1;
  int h = 0, m = 0, s = 0, us = 0;
  if (std::sscanf(log.c_str() + begin + 11, "%d:%d:%d.%d", &h, &m, &s, &us) != 4) return -1;
  return ((h * 60LL + m) * 60 + s) * 1000000 + us;
}

TEST(Startup, SecondInstanceWaitsTwentyMinutesForTheMutexThenGoesOn) {
  const fs::path base =
      fs::temp_directory_path() / ("qs-startup-" + std::to_string(std::random_device()()));
  const fs::path program = base / "Quillstream" / "tarvex";
  fs::create_directories(program);
  fs::create_directories(base / "run");
  testing::ScopedEnv runtime("TARVEX_RUNTIME_DIR", (base / "run").string());
  // Marked as re-run already, so the start-up never replaces this process.
  testing::ScopedEnv mark(platform::kLeftServiceVariable, "test.service");
  // The first instance, holding the mutex for the whole test.
  auto [held, createErr] = platform::NamedMutex::Create("Global\\tarvexmutex");
  ASSERT_TRUE(held) << createErr.message();
  ASSERT_EQ(held->Wait(std::chrono::milliseconds(0)), platform::WaitResult::kAcquired);
  const fs::path cwd = fs::current_path();
  fs::current_path(program);
  log::ResetForTesting();
  config::ResetRunSettingsForTesting();

  {
    testing::FakeClock clock;
    const std::string logPath = (base / "second.log").string();
    (void)app::Run({(program / "platform-tarvex").string(), "", logPath});

    const std::string log = readFile(logPath);
    const long long created = stampOf(log, "Created required mutex handle");
    const long long got = stampOf(log, "Got the required mutex handle to proceed");
    ASSERT_GE(created, 0) << log;
    ASSERT_GE(got, 0) << log;
    EXPECT_EQ(got - created, 20LL * 60 * 1000000) << log;
    EXPECT_THAT(log, ::testing::HasSubstr("Error While Manifest Version"));
  }

  log::ResetForTesting();
  config::ResetRunSettingsForTesting();
  fs::current_path(cwd);
  fs::remove_all(base);
}

}  // namespace
}  // namespace tarvex::app
