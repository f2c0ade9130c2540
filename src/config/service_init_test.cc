/*
 * Table checks of how command-line arguments replace the default paths, and of the climb to the
 * nearest folder with a given name.
 */
#include "config/service_init.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarvex::config {
namespace {

TEST(ServiceInitTest, ArgumentsOverrideDefaultsOnlyWhenPresentAndNotEmpty) {
  struct {
    std::vector<std::string> args;
    std::string config, log, exe;
  } cases[] = {
      {{}, "d.json", "d.log", ""},
      {{"bin/tool"}, "d.json", "d.log", "bin"},
      {{"tool", ""}, "d.json", "d.log", "."},
      {{"/a/tool", "c.json", "l.log"}, "c.json", "l.log", "/a"},
      {{"/a/tool", "", "l.log"}, "d.json", "l.log", "/a"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case: SetupOsArgs leaves the executable path alone when argument 0
    // is absent, so a shared one could carry over an earlier folder.
    ServiceInit s;
    s.SetupOsArgs("d.json", "d.log", c.args, 1, 2);
    EXPECT_EQ(s.GetConfigPath(), c.config);
    EXPECT_EQ(s.GetLogFilePath(), c.log);
    EXPECT_EQ(s.GetExecutablePath(), c.exe);
  }
}

TEST(ServiceInitTest, DirectoryPathFindsNearestNamedAncestor) {
  struct {
    std::string path, want;
  } cases[] = {
      {"/A/Quillstream/sub/tool", "/A/Quillstream"},
      {"/A/Quillstream/tool", "/A/Quillstream"},
      {"../Quillstream/tarvex/x", "../Quillstream"},
      {"/A/Quillstream//sub/tool", "/A/Quillstream"},
      {"/A/quillstream/sub/tool", ""},  // the name is matched with its case
      {"/A/B/tool", ""},
      {"tool", ""},
      {"", ""},
  };
  // Compared as paths: Windows writes the folders it cleans with its own separator.
  for (const auto& c : cases) {
    // For "../Quillstream/tarvex/x" the climb starts at "../Quillstream/tarvex", whose last name
    // does not match, and one step up gives "../Quillstream", which does.
    const std::string got = GetDirectoryPath(c.path, "Quillstream");
    EXPECT_EQ(got.empty(), c.want.empty()) << c.path << ": " << got;
    EXPECT_TRUE(std::filesystem::path(got) == std::filesystem::path(c.want)) << c.path << ": " << got;
  }
}

}  // namespace
}  // namespace tarvex::config
