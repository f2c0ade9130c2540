#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex {
namespace {

// Bytes beyond ASCII (here the UTF-8 of "Ä" and a no-break space) must come back unchanged, or
// image names and keys would compare differently under a locale that folds them.
TEST(AsciiTest, CaseAndBlanksTouchOnlyAscii) {
  struct Case {
    std::string in, lower, upper, trimmed;
  } cases[] = {
      {"", "", "", ""},
      {"Setup.EXE", "setup.exe", "SETUP.EXE", "Setup.EXE"},
      {" \t\r\n\v\fa b\f\v\n\r\t ", " \t\r\n\v\fa b\f\v\n\r\t ", " \t\r\n\v\fA B\f\v\n\r\t ",
       "a b"},
      {"\xC3\x84x\xC2\xA0", "\xC3\x84x\xC2\xA0", "\xC3\x84X\xC2\xA0", "\xC3\x84x\xC2\xA0"},
      {"@[`{", "@[`{", "@[`{", "@[`{"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_TRUE(EqualFoldAscii(c.lower, c.upper)) << c.in;
  }
  EXPECT_FALSE(EqualFoldAscii("abc", "abcd"));
  EXPECT_FALSE(EqualFoldAscii("@", "`"));  // 0x40 and 0x60 differ only in the case bit
  EXPECT_FALSE(EqualFoldAscii("\xC3\xA4", "\xC3\x84"));
}

}  // namespace
}  // namespace tarvex
