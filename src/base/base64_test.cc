#include "base/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace tarvex {
namespace {

using ::testing::StartsWith;

TEST(Base64Test, RoundTripsAndRejectsJunk) {
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("user:"), "dXNlcjo=");
  EXPECT_EQ(*Base64Decode("dXNl\r\ncjo="), "user:");
  for (const char* bad : {"abc", "ab=c", "a===", "!!!!", "YQ==YQ=="}) {
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().message(), StartsWith("illegal base64 data at input byte ")) << bad;
  }
}

}  // namespace
}  // namespace tarvex
