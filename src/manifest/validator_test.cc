/*
 * Tests the system matching, the version folding and the whole manifest check. The running system
 * is replaced through a seam, and the installed agent core is a generated executable whose version
 * resource each test chooses, placed where the validator's relative path finds it. Log text is
 * compared as well as results, because an unreadable installed version shows up only in the log.
 */
#include "manifest/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "fsutil/os_info.h"
#include "manifest/test_support.h"
#include "testing/agent_core.h"
#include "testing/pe_writer.h"

namespace tarvex::manifest {
namespace {

using ::testing::HasSubstr;
using testsupport::LogCapture;
using testsupport::ScopedRunningOS;

// Fields are in the order name, type, version, as the messages below print them.
const store::OS kServer{"Windows Server 2019 Datacenter", "windows", "10.0.17763"};

TEST(OsMatching, TypeEqualAndNameContainedIgnoringCase) {
  struct Case {
    store::OS entry;
    bool match;
  } cases[] = {
      {{"Server", "Windows", ""}, true},
      {{"SERVER 2019", "WINDOWS", "6.1"}, true},  // the version is not compared
      {{"", "windows", ""}, true},                // empty name: every system of the type
      {{"Server", "linux", ""}, false},
      {{"Windows 10", "windows", ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesOS(c.entry, kServer), c.match) << c.entry.Name << "/" << c.entry.Type;
  }
}

TEST(OsMatching, ExclusionAndInclusionLists) {
  // The override lasts for the whole test, so the expected messages do not depend on the machine
  // that runs it.
  ScopedRunningOS os(kServer);
  EXPECT_TRUE(ValidateOperatingSystem({}).ok());
  EXPECT_TRUE(ValidateOperatingSystem({{"Windows 10", "windows", ""}}).ok());
  EXPECT_EQ(ValidateOperatingSystem({{"server", "Windows", ""}}).message(),
            "Internal | Operational | TXValidateManifestError : Package not supported for this OS "
            "{Name:Windows Server 2019 Datacenter Type:windows Version:10.0.17763}");

  EXPECT_TRUE(ValideOnlyOnOS({}).ok());
  // One matching entry is enough, even after one that does not match.
  EXPECT_TRUE(ValideOnlyOnOS({{"", "linux", ""}, {"", "windows", ""}}).ok());
  EXPECT_EQ(ValideOnlyOnOS({{"", "linux", ""}, {"", "darwin", ""}}).message(),
            "Package not supported for this OS "
            "{Name:Windows Server 2019 Datacenter Type:windows Version:10.0.17763}");
}

// The table covers an empty part, "1..2" folding to "000100000002", and a part longer than the
// width, "12345.6" folding to "123450006" with the first part kept whole.
TEST(Normalize, FoldsPartsPaddedToFour) {
  struct Case {
    const char* version;
    std::int64_t want;
  } cases[] = {
      {"1.2.3.4", 1000200030004LL}, {"10.0.1", 1000000001LL}, {"2.0.0", 200000000LL},
      {"1.0.0.0", 1000000000000LL}, {"1..2", 100000002LL},    {"12345.6", 123450006LL},
  };
  for (const Case& c : cases) {
    auto got = normalize(c.version, 4);
    ASSERT_TRUE(got.ok()) << c.version << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.version;
  }
  // The number of parts outweighs the digits: 200000000 against 1000000000000.
  EXPECT_LT(*normalize("2.0.0", 4), *normalize("1.0.0.0", 4));
  // The message quotes the folded text, not the version as given: "x" is padded to "000x" before
  // the digits are checked.
  EXPECT_EQ(normalize("1.2.x", 4).error().message(), "parsing \"00010002000x\": invalid syntax");
  // Six parts leave 21 significant digits, more than the 19 a signed 64-bit integer can hold.
  EXPECT_EQ(normalize("1.2.3.4.5.6", 4).error().message(),
            "parsing \"000100020003000400050006\": value out of range");
}

// The agent core executable lives at ../agentcore/ from the program's folder.
class AgentVersionTest : public ::testing::Test {
 protected:
  // Creates only the folder, so a test can start with no executable installed.
  void SetUp() override { std::filesystem::create_directories(agentCoreDir()); }

  std::filesystem::path agentCoreDir() const { return root_.root() / "agentcore"; }
  std::string exe() const { return (agentCoreDir() / "platform-agent-core.exe").string(); }
  void installAgentCore(const std::string& version) {
    // A failed assertion here leaves only this helper; the calling test runs on.
    ASSERT_TRUE(testing::WritePeImage(exe(), testing::PeWithProductVersion(version)).ok());
  }

  // The order of these members matters: the working folder and the log file are both built from
  // root_, so it must be constructed first, and it is destroyed last.
  testing::AgentRoot root_;
  testing::ScopedWorkingDir cwd_{root_.programDir()};
  LogCapture log_{root_.root() / "test.log"};
};

TEST_F(AgentVersionTest, ComparesInstalledAgainstMinimum) {
  installAgentCore("1.2.3.4");
  EXPECT_TRUE(validateAgentVersion("t", "1.2.3.4").ok());
  // Three parts fold to 100020003, far below the installed 1000200030004, so a shorter minimum
  // passes.
  EXPECT_TRUE(validateAgentVersion("t", "1.2.3").ok());
  EXPECT_THAT(log_.Text(), HasSubstr("current Agent Version 1.2.3.4 -> 1000200030004, minimum "
                                     "required Agent Version 1.2.3.4 -> 1000200030004"));

  // Replaces the executable. The last part alone differs, 1000200030003 against 1000200030004,
  // which shows that one step too low is refused.
  installAgentCore("1.2.3.3");
  EXPECT_EQ(validateAgentVersion("t", "1.2.3.4").message(),
            "TXValidateManifestError : current Agent Version 1.2.3.3 less than minimum required "
            "Agent Version 1.2.3.4");
}

TEST_F(AgentVersionTest, BlankOrMalformedMinimumBlocks) {
  // A readable version is installed, so the failures below can come only from the minimum.
  installAgentCore("1.2.3.4");
  EXPECT_EQ(validateAgentVersion("t", "").message(),
            "TXValidateManifestError : Minimum agent version blank");
  EXPECT_EQ(validateAgentVersion("t", "1.2.x").message(),
            "TXValidateManifestError : Unable to normalize request Agent version 1.2.x; Error "
            "parsing \"00010002000x\": invalid syntax");
}

TEST_F(AgentVersionTest, UnreadableInstalledVersionLetsThePackageThrough) {
  // No executable at all.
  EXPECT_TRUE(validateAgentVersion("t", "99.0").ok());
  EXPECT_THAT(log_.Text(),
              HasSubstr("TXValidateManifestError : Unable to retrieve Agent version : Error : "
                        "FileSizeLessThanZero"));
  // A version text that is no number.
  installAgentCore("1.2.beta");
  EXPECT_TRUE(validateAgentVersion("t", "99.0").ok());
  EXPECT_THAT(log_.Text(), HasSubstr("Unable to normalize current Agent version 1.2.beta"));
}

TEST_F(AgentVersionTest, EachFailedStepHasItsName) {
  EXPECT_EQ(GetAgentVersion("t", "").error().message(), "NoPathFound");
  struct Case {
    const char* want;
    testing::PeImageOptions options;
  } cases[] = {
      {"FileSizeLessThanZero", {.resources = false}},
      {"FileSizeLessThanZero", {.versionResource = false}},
      {"QueryValueTranslationError", {.translations = std::nullopt}},
      {"TranslationLengthError", {.translations = std::vector<std::pair<uint16_t, uint16_t>>{}}},
      {"ErrAppVersionNotFound", {.stringTables = {}}},
      {"ErrAppVersionNotFound", {.stringTables = {{"040904B0", {{"FileVersion", "1.0"}}}}}},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file with an image that lacks one thing. The translation list
    // is tried both absent and empty, which give different names, and the last table holds a
    // FileVersion but no ProductVersion.
    ASSERT_TRUE(testing::WritePeImage(exe(), c.options).ok());
    auto got = GetAgentVersion("t", exe());
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A complete image at the same path reads correctly after all the failures.
  installAgentCore("7.8.9.10");
  EXPECT_EQ(GetAgentVersion("t", exe()).value_or(""), "7.8.9.10");
}

TEST_F(AgentVersionTest, ValidateManifestChecksSystemThenVersionAndRecoversFromFaults) {
  installAgentCore("2.0.0.0");
  store::PackageManifest m;
  m.MinimumAgentVersion = "1.0";
  {
    // The block ends this override before the throwing one below is installed.
    ScopedRunningOS os(kServer);
    EXPECT_TRUE(ValidateManifest("t", m).ok());
    m.UnsupportedOS = {{"Server", "Windows", ""}};
    EXPECT_EQ(ValidateManifest("t", m).message(),
              "TXValidateManifestError : OS Error: Internal | Operational | "
              "TXValidateManifestError : Package not supported for this OS "
              "{Name:Windows Server 2019 Datacenter Type:windows Version:10.0.17763}");
    // With the exclusion still in place the check would stop at the system and never reach the
    // blank minimum.
    m.UnsupportedOS = {};
    m.MinimumAgentVersion = "";
    EXPECT_EQ(ValidateManifest("t", m).message(),
              "TXValidateManifestError : Minimum agent version blank");
  }

  Seam<fsutil::OSInfo()>::Override boom(
      fsutil::GetOSInfo, []() -> fsutil::OSInfo { throw std::runtime_error("os probe"); });
  // The list must not be empty, or the check would return without querying the system and the
  // exception would never be thrown.
  m.UnsupportedOS = {{"", "windows", ""}};
  Error err = ValidateManifest("t", m);
  // Only the start is compared, since the stack text that follows varies.
  EXPECT_THAT(err.message(), ::testing::StartsWith("Error : os probe, StackTrace : "));
  EXPECT_THAT(log_.Text(),
              HasSubstr("TXValidateManifestError : Recovered Error : os probe - Stack Trace : "));
}

}  // namespace
}  // namespace tarvex::manifest
