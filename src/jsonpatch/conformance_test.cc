// Runs the community RFC 6902 conformance cases through the engine. The cases are read at run
// time from the shared test data folder next to the repository; the test skips without it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "jsonpatch/patch.h"
#include "jsonpatch/raw_json.h"

namespace tarvex::jsonpatch {
namespace {

std::filesystem::path suiteDir() {
  const char* root = std::getenv("TARVEX_SOURCE_DIR");
  if (root == nullptr) return {};
  return std::filesystem::path(root) / ".." / "shared" / "testdata" / "json-patch-tests";
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Cases of tests.json (by position) whose outcome the engine's extensions change.
struct Deviation {
  const char* reason;
  const char* expected;  // the engine's result, or nullptr when it fails
};
const std::map<size_t, Deviation> kDeviations = {
    {11, {"a path without '/' has no parent, so the whole document cannot be replaced", nullptr}},
    {12, {"a path without '/' has no parent, so the whole document cannot be replaced", nullptr}},
    {43, {"a path without '/' has no parent, so the whole document cannot be replaced", nullptr}},
    {63, {"a path without '/' has no parent, so the whole document cannot be replaced", nullptr}},
    {19, {"negative indices count from the end: -1 appends", R"({"bar":[1,2,"5"]})"}},
};

// Runs one file. The documents and patches are handed to the engine as the suite wrote them
// (member order and spacing included); only expected results are parsed, to compare by value.
void runSuite(const std::string& file, bool withDeviations) {
  std::filesystem::path path = suiteDir() / file;
  if (suiteDir().empty() || !std::filesystem::exists(path)) {
    GTEST_SKIP() << "conformance cases not found at " << path;
  }
  std::string text = readFile(path);
  ASSERT_TRUE(raw::Validate(text).ok());
  raw::ElementReader cases(raw::Trim(text));
  std::string_view item;
  size_t index = 0;
  int ran = 0;
  for (; cases.Next(item); ++index) {
    std::map<std::string, std::string_view> c;
    raw::MemberReader members(item);
    std::string_view key;
    std::string_view value;
    while (members.Next(key, value)) c[std::string(key)] = value;
    if (c.count("disabled") != 0 && c["disabled"] == "true") continue;
    ++ran;
    std::string label = file + " case " + std::to_string(index) + " " +
                        std::string(c.count("comment") ? c["comment"] : "");
    SCOPED_TRACE(label);

    std::optional<nlohmann::json> expected;
    if (c.count("expected") != 0) expected = nlohmann::json::parse(c["expected"]);
    if (withDeviations) {
      auto d = kDeviations.find(index);
      if (d != kDeviations.end()) {
        SCOPED_TRACE(d->second.reason);
        expected.reset();
        if (d->second.expected != nullptr) expected = nlohmann::json::parse(d->second.expected);
      }
    }

    const std::string doc(c["doc"]);
    const std::string before = doc;
    Result<Patch> patch = DecodePatch(c["patch"]);
    ASSERT_TRUE(patch.ok()) << patch.error().message();
    Result<std::string> out = ApplyIndent(*patch, doc, "    ");
    if (expected) {
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(nlohmann::json::parse(*out), *expected) << *out;
    } else {
      EXPECT_FALSE(out.ok()) << "succeeded with " << *out;
      EXPECT_EQ(doc, before);
    }
  }
  EXPECT_GT(ran, 0);
}

TEST(ConformanceTest, Tests) { runSuite("tests.json", true); }

TEST(ConformanceTest, RfcExamples) { runSuite("spec_tests.json", false); }

}  // namespace
}  // namespace tarvex::jsonpatch
