/*
 * Runs literal os-release texts through ParseOsRelease, covering comments, both quote styles,
 * escapes, a carriage return before the line break, and missing keys.
 */
#include <gtest/gtest.h>

#include "platform/os_info.h"

namespace tarvex::platform {
namespace {

TEST(OsInfoTest, ParsesReleaseFiles) {
  struct Case {
    std::string text, name, version;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nID=debian\n",
       "Debian GNU/Linux", "12"},
      {"# comment\nNAME=Fedora\nVERSION_ID=40\n", "Fedora", "40"},
      {"NAME='Single quoted \\n'\r\nVERSION_ID=\"1.\\\"2\\\"\"\n", "Single quoted \\n", "1.\"2\""},
      {"NAME=Arch Linux\n", "Arch Linux", ""},
      {"VERSION_ID=3\n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    OsFacts f = ParseOsRelease(c.text);
    EXPECT_EQ(f.name, c.name) << c.text;
    EXPECT_EQ(f.version, c.version) << c.text;
    // The type is filled in only together with a name, so a nameless text must leave it empty.
    EXPECT_EQ(f.type, c.name.empty() ? "" : "linux") << c.text;
  }
}

}  // namespace
}  // namespace tarvex::platform
