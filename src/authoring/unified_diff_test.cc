#include "authoring/unified_diff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "authoring/scratch.h"
#include "testing/platform_facts.h"
#include "testing/run_program.h"

namespace tarvex::authoring {
namespace {

namespace fs = std::filesystem;

TEST(UnifiedDiffTest, WritesTheUnifiedForm) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += std::to_string(i) + "\n";
  std::string twentyChanged = twenty;
  twentyChanged.replace(twentyChanged.find("2\n"), 2, "two\n");
  twentyChanged.replace(twentyChanged.find("18\n"), 3, "eighteen\n");
  struct Case {
    std::string label, before, after, want;
  } cases[] = {
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"one line", "a\nb\nc\n", "a\nB\nc\n", "--- a\n+++ b\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"final line break added", "x", "x\n",
       "--- a\n+++ b\n@@ -1 +1 @@\n-x\n\\ No newline at end of file\n+x\n"},
      {"from nothing", "", "a\n", "--- a\n+++ b\n@@ -0,0 +1 @@\n+a\n"},
      {"to nothing", "a\nb\n", "", "--- a\n+++ b\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"two hunks far apart", twenty, twentyChanged,
       "--- a\n+++ b\n@@ -1,5 +1,5 @@\n 1\n-2\n+two\n 3\n 4\n 5\n"
       "@@ -15,6 +15,6 @@\n 15\n 16\n 17\n-18\n+eighteen\n 19\n 20\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnifiedDiff(c.before, c.after, "a", "b"), c.want) << c.label;
  }
}

// Whatever the texts, the system's patch program turns the first into the second with the diff.
TEST(UnifiedDiffTest, PatchAppliesEveryDiff) {
  if (testing::kOnWindows)
    GTEST_SKIP() << "checks the diffs with the host's patch program, which "
                    "Windows does not have";
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir.ok());
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&](int below) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((seed >> 33) % static_cast<std::uint64_t>(below));
  };
  // Few distinct lines, so that many scripts are equally short.
  auto text = [&](int lines) {
    std::string out;
    for (int i = 0; i < lines; ++i) out += std::string(1, static_cast<char>('a' + next(4))) + "\n";
    if (!out.empty() && next(3) == 0) out.pop_back();
    return out;
  };
  std::string big;
  std::string bigOther;
  for (int i = 0; i < 5000; ++i) {
    big += "line " + std::to_string(i) + "\n";
    bigOther += "other " + std::to_string(i) + "\n";
  }
  for (int round = 0; round < 41; ++round) {
    std::string before = round == 40 ? big : text(next(30));
    std::string after = round == 40 ? bigOther : text(next(30));
    std::string diff = UnifiedDiff(before, after, "before", "after");
    if (before == after) {
      EXPECT_EQ(diff, "");
      continue;
    }
    std::ofstream(dir->path() / "before", std::ios::binary | std::ios::trunc) << before;
    std::ofstream(dir->path() / "diff", std::ios::binary | std::ios::trunc) << diff;
    auto o = testing::RunProgram("patch", "-s -o out before diff", dir->path());
    ASSERT_EQ(o.status, 0) << o.out << o.err << diff;
    std::ifstream in(dir->path() / "out", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    EXPECT_EQ(out.str(), after) << "round " << round << "\n" << diff;
  }
}

}  // namespace
}  // namespace tarvex::authoring
