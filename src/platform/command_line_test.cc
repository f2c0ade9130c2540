#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace tarvex::platform {
namespace {

TEST(CommandLineTest, QuotesOnlyWhatTheParserWouldSplitOrUnescape) {
  struct Case {
    std::string argument, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"C:\\dir\\", "C:\\dir\\"},  // no quotes around it, so its backslashes stay single
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},  // a\"b: the backslash doubled, the quote escaped
      {"end with space\\", "\"end with space\\\\\""},  // doubled before the closing quote
      {"two \\\\", "\"two \\\\\\\\\""},
      {"mid\\\\dle x", "\"mid\\\\dle x\""},  // backslashes not before a quote stay as they are
      {"/flag=\xCE\xB2", "/flag=\xCE\xB2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteCommandLineArgument(c.argument), c.quoted) << c.argument;
  }
}

TEST(CommandLineTest, JoinsProgramAndArgumentsWithSingleBlanks) {
  EXPECT_EQ(JoinCommandLine("C:\\a b\\p.exe", {"/s", "", "x y"}),
            "\"C:\\a b\\p.exe\" /s \"\" \"x y\"");
  EXPECT_EQ(JoinCommandLine("p", {}), "p");
}

}  // namespace
}  // namespace tarvex::platform
