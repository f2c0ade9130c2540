// Runs the build's stamping step as the build does, under fixed clocks and zones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/time.h"
#include "platform/process_info.h"
#include "testing/platform_facts.h"
#include "testing/run_program.h"

namespace tarvex::app {
namespace {

// A file that cannot be opened reads as empty text, so a missing stamp shows up as a failed
// pattern match in the test.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BuildStampTest, CompileTimeKeepsTheBuildMachinesZone) {
  if (testing::kOnWindows) {
    GTEST_SKIP() << "runs the build machine's cmake and env with a POSIX time zone; the stamp is "
                    "made there, not on the machine the program runs on";
  }
  // The process ID keeps test processes running at the same time out of each other's output.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("build_stamp_test_" + std::to_string(platform::ProcessID()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path out = dir / "build_stamp.cc";

  // POSIX offsets count west of UTC as positive, so "-5:30" means +0530: epoch 1735687800 is 23:30
  // UTC on 31 December, and adding 5:30 gives 05:00 on 1 January.
  struct Case {
    std::string zone;  // POSIX form, so no time zone database is needed
    std::string epoch;
    std::string compiledOn, rfc3339;
  } cases[] = {
      {"UTC0", "1735707600", "Wed, 01 Jan 2025 05:00:00 +0000", "2025-01-01T05:00:00Z"},
      {"<+0530>-5:30", "1735687800", "Wed, 01 Jan 2025 05:00:00 +0530",
       "2025-01-01T05:00:00+05:30"},
      // Local and UTC dates in different years, either way round.
      {"<-10>10", "1735707600", "Tue, 31 Dec 2024 19:00:00 -1000", "2024-12-31T19:00:00-10:00"},
      {"<+14>-14", "1735646400", "Wed, 01 Jan 2025 02:00:00 +1400", "2025-01-01T02:00:00+14:00"},
      {"<-0330>3:30", "1751000000", "Fri, 27 Jun 2025 01:23:20 -0330", "2025-06-27T01:23:20-03:30"},
  };
  for (const Case& c : cases) {
    // The zone and clock are set through env for the child alone, leaving this process's own zone
    // untouched. CMake needs the -D definitions before -P for the script to see them.
    testing::ProgramOutcome o = testing::RunProgram(
        "/usr/bin/env",
        "TZ='" + c.zone + "' SOURCE_DATE_EPOCH=" + c.epoch + " '" TARVEX_CMAKE "' -DOUTPUT='" +
            out.string() +
            "' -DSOURCE_DIR='" TARVEX_SOURCE_TREE "' -P '" TARVEX_BUILD_STAMP_SCRIPT "'",
        dir);
    // Every case writes the same file, so a failed run must stop here or the previous case's stamp
    // would be read.
    ASSERT_EQ(o.status, 0) << o.err;
    std::string text = readFile(out);
    std::smatch m;
    // The matches point into the text, which therefore has to stay alive while they are used.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("kCompiledOn\\[\\] = \"([^\"]*)\";")))
        << text;
    EXPECT_EQ(m[1], c.compiledOn) << c.zone;
    auto parsed = Time::ParseRfc1123Z(m[1].str());
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    // Comparing text rather than instants also proves that the zone offset survived parsing.
    EXPECT_EQ(parsed->Rfc3339(), c.rfc3339);
    // The hash may be empty, but otherwise must be exactly 40 lowercase hex digits.
    EXPECT_TRUE(std::regex_search(text, std::regex("kBuildSha\\[\\] = \"([0-9a-f]{40})?\";")))
        << text;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvex::app
