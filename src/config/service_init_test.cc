#include "config/service_init.h"

#include <gtest/gtest.h>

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
      {"/A/quillstream/sub/tool", ""},  // the name is matched with its case
      {"/A/B/tool", ""},
      {"tool", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDirectoryPath(c.path, "Quillstream"), c.want) << c.path;
}

}  // namespace
}  // namespace tarvex::config
