// Runs the built tarvex-tool on real files, as a package author would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "operators/merge_operator.h"
#include "testing/run_program.h"

namespace {

namespace fs = std::filesystem;

using Outcome = tarvex::testing::ProgramOutcome;

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           (std::string("tarvex_tool_test_") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  Outcome tool(const std::string& arguments) const {
    return tarvex::testing::RunProgram(TARVEX_TOOL, arguments, dir_);
  }

  fs::path dir_;
};

constexpr char kConfig[] = R"({"plugins":[{"name":"core","v":1}],"a":{"b":1}})";

TEST_F(ToolTest, PatchPrintsTheEngineOutputAndWritesNothing) {
  write("cfg.json", kConfig);
  write("patch.json", R"([{"op":"replace","path":"/plugins/{'name':'core'}/v","value":2}])");
  Outcome o = tool("patch cfg.json patch.json");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "{\n    \"a\": {\n        \"b\": 1\n    },\n    \"plugins\": [\n        {\n"
            "            \"name\": \"core\",\n            \"v\": 2\n        }\n    ]\n}");
  EXPECT_EQ(read("cfg.json"), kConfig);

  // A remove of a missing member fails unless asked to pass.
  write("patch.json", R"([{"op":"remove","path":"/a/gone"}])");
  o = tool("patch cfg.json patch.json");
  EXPECT_NE(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(
      o.err.starts_with("error while applying patch: [map[op:\"remove\" "
                        "path:\"/a/gone\"]] with error: error in remove for path: "))
      << o.err;
  o = tool("patch cfg.json patch.json --allow-missing-remove");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("{\n    \"a\": {\n        \"b\": 1\n    },")) << o.out;

  o = tool("patch none.json patch.json");
  EXPECT_NE(o.status, 0);
  EXPECT_TRUE(o.err.starts_with("error reading file: none.json with error: ")) << o.err;
}

TEST_F(ToolTest, MergePrintsExactlyWhatTheOperatorWrites) {
  write("cfg.json", kConfig);
  write("copy.json", kConfig);
  write("delta.json", R"({"plugins":[{"name":"core","v":3},{"name":"new"}],"t":"<&>","n":1.0})");
  Outcome o = tool("merge cfg.json delta.json --action Add");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read("cfg.json"), kConfig);

  tarvex::operators::ModeAdd add;
  ASSERT_FALSE(add.MergeMaps(path("delta.json"), path("copy.json")));
  EXPECT_EQ(o.out, read("copy.json"));
  EXPECT_TRUE(
      o.out.ends_with("\t\"n\": 1,\n\t\"plugins\": [\n\t\t{\n\t\t\t\"name\": \"core\",\n"
                      "\t\t\t\"v\": 3\n\t\t},\n\t\t{\n\t\t\t\"name\": \"new\"\n\t\t}\n\t],"
                      "\n\t\"t\": \"\\u003c\\u0026\\u003e\"\n}\n"))
      << o.out;

  o = tool("merge cfg.json delta.json --action Remove");
  EXPECT_EQ(o.status, 0) << o.err;
  // The matched element loses every member and so disappears.
  EXPECT_EQ(o.out, "{\n\t\"a\": {\n\t\t\"b\": 1\n\t},\n\t\"plugins\": []\n}\n");
}

TEST_F(ToolTest, MergeFailuresPrintTheProgramsTextAndExitNonZero) {
  write("cfg.json", kConfig);
  write("delta.json", R"({"a":5})");
  struct Case {
    std::string args, want;
  } cases[] = {
      {"merge cfg.json delta.json --action Update",
       "TXConfigOperationError : Unsupported Action : Update\n"},
      {"merge cfg.json delta.json --action Add", "TypeMismatch: a\n"},
      {"merge none.json delta.json --action Add",
       "TXConfigOperationError : Config operation Parse File for none.json Failed. Error:- "},
  };
  for (const Case& c : cases) {
    Outcome o = tool(c.args);
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_EQ(o.out, "") << c.args;
    EXPECT_TRUE(o.err.starts_with(c.want)) << c.args << ": " << o.err;
  }
  // A missing argument is the command line's own error.
  Outcome o = tool("merge cfg.json delta.json");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("--action"), std::string::npos) << o.err;
  EXPECT_EQ(read("cfg.json"), kConfig);
}

}  // namespace
