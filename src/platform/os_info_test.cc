/*
 * Checks the choice between the registry views and the make-up of the version with hand-built
 * records, so no registry is needed. The samples differ in name and version, which lets each
 * expected result show which view it came from.
 */
#include "platform/os_info.h"

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

TEST(WindowsOsFactsTest, ComposesNameAndVersionFromTheRegistryViews) {
  OsVersionKey win10{true, "Windows 10 Pro", "6.3", "19045", 10u, 0u};
  OsVersionKey win7{true, "Windows 7 Professional", "6.1", "7601", std::nullopt, std::nullopt};
  // Has both numbers, yet without a build they go unused: "6.3" comes from currentVersion.
  OsVersionKey noBuild{true, "Windows 8.1", "6.3", std::nullopt, 6u, 3u};
  OsVersionKey onlyMajor{true, "X", "6.3", "9600", 6u, std::nullopt};
  // Build and numbers are present, but a missing currentVersion alone makes the view unusable.
  OsVersionKey noVersion{true, "Windows 10 Pro", std::nullopt, "19045", 10u, 0u};
  // Keeps win10's version, so an expected "6.1.7601" proves that the version moved to the 64-bit
  // view along with the name.
  OsVersionKey unnamed = win10;
  unnamed.productName.reset();
  OsVersionKey blankName = win7;
  blankName.productName = " \t";
  OsVersionKey spaced = win10;
  spaced.productName = " Windows 11 ";
  // Not opened and empty; as the second view it also shows that a named first view needs nothing
  // from it.
  const OsVersionKey closed{};

  struct Case {
    const char* what;
    OsVersionKey view32, view64;
    OsFacts want;
  } cases[] = {
      {"numbers with the build", win10, closed, {"Windows 10 Pro", "windows", "10.0.19045"}},
      {"text version with the build",
       win7,
       closed,
       {"Windows 7 Professional", "windows", "6.1.7601"}},
      {"no build: the text alone", noBuild, closed, {"Windows 8.1", "windows", "6.3"}},
      {"one number missing", onlyMajor, closed, {"X", "windows", "6.3.9600"}},
      {"the 32-bit view wins when named",
       win7,
       win10,
       {"Windows 7 Professional", "windows", "6.1.7601"}},
      {"unnamed 32-bit view: all from the 64-bit view",
       unnamed,
       win7,
       {"Windows 7 Professional", "windows", "6.1.7601"}},
      {"blank name counts as none", blankName, win10, {"Windows 10 Pro", "windows", "10.0.19045"}},
      {"the name is not trimmed", spaced, closed, {" Windows 11 ", "windows", "10.0.19045"}},
      {"64-bit view needed but closed", unnamed, closed, {}},
      {"64-bit view without a version", unnamed, noVersion, {}},
      {"no version in the 32-bit view", noVersion, win10, {}},
      {"32-bit view not opened", closed, win10, {}},
  };
  for (const Case& c : cases) {
    OsFacts got = ComposeWindowsOsFacts(c.view32, c.view64);
    EXPECT_EQ(got.name, c.want.name) << c.what;
    EXPECT_EQ(got.type, c.want.type) << c.what;
    EXPECT_EQ(got.version, c.want.version) << c.what;
  }
}

}  // namespace
}  // namespace tarvex::platform
