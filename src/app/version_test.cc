/*
 * Checks the version record against a fake clock: its exact JSON text, that the metadata is built
 * once, and that a version JSON of the wrong shape is reported. Each test sets the build inputs
 * first, which also drops the metadata an earlier test left in the process.
 */
#include "app/version.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/fake_clock.h"

namespace tarvex::app {
namespace {

// "fixedfileinfo" differs in case from the declared key and must still be found; "VarFileInfo"
// belongs to no field and must not cause an error.
constexpr char kInfo[] = R"({"fixedfileinfo": {"FileVersion": {"major": 1, "minor": 0, "patch": 12,
  "build": 0}, "FileType": "01"}, "StringFileInfo": {"OriginalFilename": "platform-tarvex.exe",
  "ProductVersion": "1.0.12", "FileDescription": "platform-tarvex"}, "VarFileInfo": {}})";

TEST(VersionTest, WritesTheRecordAsOneCompactLine) {
  testing::FakeClock clock;
  SetBuildInputsForTesting({kInfo, "Tue, 03 Dec 2024 10:11:12 +0100", "abc123"});
  std::ostringstream out;
  ASSERT_TRUE(WriteVersion(out).ok());
  std::string line = out.str();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line,
            "{\"name\":\"platform-tarvex.exe\",\"file_version\":\"1.0.12.0\","
            "\"product_version\":\"1.0.12\",\"lastModifiedOn\":\"0001-01-01T00:00:00Z\","
            "\"build_sha\":\"abc123\",\"compiled_on\":\"2024-12-03T10:11:12+01:00\","
            "\"running_since\":\"2024-05-06T07:08:09Z\"}");
}

TEST(VersionTest, MetadataIsBuiltOnce) {
  testing::FakeClock clock;
  SetBuildInputsForTesting({kInfo, "not a time", ""});
  auto [first, err1] = GetMetadata();
  ASSERT_TRUE(err1.ok());
  // Moves the time on, so that metadata built a second time would show a later RunningSince.
  clock.Advance(std::chrono::seconds(5));
  auto [second, err2] = GetMetadata();
  ASSERT_TRUE(err2.ok());
  EXPECT_EQ(first.RunningSince, second.RunningSince);
  // An unreadable compile time falls back to the time of the first call.
  EXPECT_EQ(first.CompiledOn, first.RunningSince);
}

TEST(VersionTest, BadVersionJsonIsReported) {
  SetBuildInputsForTesting({R"({"FixedFileInfo": {"FileVersion": {"Major": "one"}}})",
                            "Tue, 03 Dec 2024 10:11:12 +0100", ""});
  EXPECT_FALSE(CreateVersion().ok());
}

}  // namespace
}  // namespace tarvex::app
