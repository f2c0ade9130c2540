/*
 * Checks both ResolveInside overloads lexically, without creating any files. A table of manifest
 * spellings covers accepted paths and the two kinds of refusal, matching only the start of each
 * error; a second test pins the complete error texts and shows that a relative root stays
 * relative.
 */
#include "operators/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::operators {
namespace {

// A marker for Case::want, compared only with that field and not with the error text.
constexpr char kIsBase[] = "is the base folder";

struct Case {
  // One or two entries: the loop below passes on no more than two and reads the first without a
  // check.
  std::vector<std::string> parts;
  std::string want;  // empty: refused as outside; kIsBase: refused as the root itself
  RootItself rootItself = RootItself::kAllowed;
};

TEST(ResolveInsideTest, KeepsManifestPathsInsideTheRoot) {
  const std::string root = "/base/agent";
  // The rows with a NUL byte give their length, since a plain literal would end at the NUL: the
  // last of them would shrink to "a", which resolves normally. Parts are cleaned together, so
  // "../a.json" after "config" cancels it and stays inside, while "../../x" climbs one level too
  // far.
  const std::vector<Case> cases = {
      {{"config/a.json"}, "/base/agent/config/a.json"},
      {{"a/./b/../c"}, "/base/agent/a/c"},
      {{""}, "/base/agent"},
      {{"config\\sub\\a.json"}, "/base/agent/config/sub/a.json"},
      {{"..."}, "/base/agent/..."},
      {{"config", "../a.json"}, "/base/agent/a.json"},
      {{"config/", "sub/a.json"}, "/base/agent/config/sub/a.json"},
      {{"", "a.json"}, "/base/agent/a.json"},
      {{"../x"}, ""},
      {{".."}, ""},
      {{"a/../../x"}, ""},
      {{"..\\..\\etc\\passwd"}, ""},
      {{"a/..\\..\\b"}, ""},
      {{"config", "../../x"}, ""},
      // One leading separator means "from the top of the tree", as manifests are written.
      {{"/config/x.json"}, "/base/agent/config/x.json"},
      {{"\\bin\\tool.exe"}, "/base/agent/bin/tool.exe"},
      {{"config", "/sub/a.json"}, "/base/agent/config/sub/a.json"},
      {{"/"}, "/base/agent"},
      {{"/../x"}, ""},
      {{"/C:x"}, ""},
      {{"\\\\server\\share\\x"}, ""},
      {{"//server/share/x"}, ""},
      {{"\\\\?\\C:\\x"}, ""},
      {{"\\\\.\\pipe\\x"}, ""},
      {{"bin", "\\\\server\\x"}, ""},
      {{"C:\\Windows"}, ""},
      {{"c:relative"}, ""},
      {{"./c:relative"}, ""},
      {{"a/..\\C:\\Windows"}, ""},
      {{".", "C:x"}, ""},
      {{std::string("..\0x", 4)}, ""},
      {{std::string("a\0/../../x", 10)}, ""},
      // Where the root itself is refused: every spelling of it, and nothing else.
      {{""}, kIsBase, RootItself::kRefused},
      {{"", ""}, kIsBase, RootItself::kRefused},
      {{"."}, kIsBase, RootItself::kRefused},
      {{"x/.."}, kIsBase, RootItself::kRefused},
      {{"bin", ".."}, kIsBase, RootItself::kRefused},
      {{"bin\\.\\..\\"}, kIsBase, RootItself::kRefused},
      {{"bin", ""}, "/base/agent/bin", RootItself::kRefused},
      {{"bin/x/.."}, "/base/agent/bin", RootItself::kRefused},
      {{".."}, "", RootItself::kRefused},
  };
  for (const Case& c : cases) {
    // Brackets keep empty parts visible: two empty parts read "[][]", one reads "[]".
    std::string label;
    for (const auto& p : c.parts) label += "[" + p + "]";
    // A single part goes through the string_view overload, two through the list overload, so the
    // table exercises both.
    Result<std::filesystem::path> got =
        c.parts.size() == 1 ? ResolveInside(root, c.parts[0], c.rootItself)
                            : ResolveInside(root, {c.parts[0], c.parts[1]}, c.rootItself);
    if (c.want.empty() || c.want == kIsBase) {
      // A failed ASSERT leaves the whole test, so later rows do not run; the label tells which row
      // stopped it.
      ASSERT_FALSE(got.ok()) << label << " -> " << got->string();
      EXPECT_TRUE(got.error().message().starts_with(
          c.want.empty() ? "TXPathOutsideBaseError : path " : "TXPathIsBaseError : path "))
          << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().message();
      // As paths: Windows joins with its own separator.
      EXPECT_EQ(*got, std::filesystem::path(c.want)) << label << ": " << got->string();
    }
  }
}

TEST(ResolveInsideTest, RefusalNamesThePathAndTheRoot) {
  // The first ".." cancels "config" and the second climbs above the root. The message still shows
  // the parts as written, joined by "/", and the root unchanged.
  auto got = ResolveInside("../", {"config", "../../x.json"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "TXPathOutsideBaseError : path config/../../x.json resolves outside ../");
  // Here ".." only cancels "bin", so the path is the root and kRefused alone makes it an error.
  got = ResolveInside("../", {"bin", ".."}, RootItself::kRefused);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "TXPathIsBaseError : path \"bin/..\" is the base folder ../ itself");
  // A relative root stays relative, the way the program reaches the agent tree.
  EXPECT_EQ(*ResolveInside("../", "config/a.json"), std::filesystem::path("../config/a.json"));
}

}  // namespace
}  // namespace tarvex::operators
