#include <gtest/gtest.h>

#include <regex>

#include "platform/os_info.h"

namespace tarvex::platform {
namespace {

TEST(WinOsInfoTest, ReadsTheRunningSystemFromTheRegistry) {
  OsFacts facts = ReadOsFacts();
  EXPECT_FALSE(facts.name.empty());
  EXPECT_EQ(facts.type, "windows");
  EXPECT_EQ(facts.type, OsTypeName());
  // Every supported system has a build number, so the version has three parts.
  EXPECT_TRUE(std::regex_match(facts.version, std::regex(R"(\d+\.\d+\.\d+)"))) << facts.version;
}

}  // namespace
}  // namespace tarvex::platform
