#include "operators/merge_operator.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "config/config.h"
#include "fsutil/file_utils.h"
#include "operators/test_tree.h"

namespace tarvex::operators {
namespace {

class MergeOperatorTest : public testing::TempTree {
 protected:
  store::Operation op(const std::string& action) {
    store::Operation o;
    o.Type = "Configuration";
    o.Action = action;
    o.Name = "delta/cfg.json";
    o.InstallationPath = "conf/cfg.json";
    return o;
  }
  std::pair<bool, Error> run(const store::Operation& o) {
    ConfigOperator co(o, package(), status_);
    return co.Process("txn", base());
  }
  std::string target() { return Read("agent/conf/cfg.json"); }

  store::PackageInstallationStatus status_;
};

// The merge rules on real files, with the exact bytes written. `want` is either the new file or,
// for a failure, the start of the merge error inside the operator's error; a failure must leave
// the file as it was.
TEST_F(MergeOperatorTest, MergeRulesGiveExactBytes) {
  struct Case {
    std::string what, action, target, delta, want;
    bool fails = false;
  } cases[] = {
      {"add merges objects member by member", "Add", R"({"a":{"b":1,"c":3},"d":4})",
       R"({"a":{"b":2}})", "{\n\t\"a\": {\n\t\t\"b\": 2,\n\t\t\"c\": 3\n\t},\n\t\"d\": 4\n}\n"},
      {"remove takes named members out", "Remove", R"({"a":{"b":1,"c":3}})", R"({"a":{"b":0}})",
       "{\n\t\"a\": {\n\t\t\"c\": 3\n\t}\n}\n"},
      {"remove drops an emptied object", "Remove", R"({"a":{"b":1}})", R"({"a":{"b":0}})", "{}\n"},
      {"remove drops a scalar whatever the delta holds", "Remove", R"({"d":4})", R"({"d":0})",
       "{}\n"},
      {"remove of a missing member changes nothing", "Remove", R"({"d":4})", R"({"x":{"y":1}})",
       "{\n\t\"d\": 4\n}\n"},
      {"add replaces a scalar by an object", "Add", R"({"a":5})", R"({"a":{"b":1}})",
       "{\n\t\"a\": {\n\t\t\"b\": 1\n\t}\n}\n"},
      {"add of a scalar over an object", "Add", R"({"a":{"b":1}})", R"({"a":5})", "TypeMismatch: a",
       true},
      {"nested mismatch names the way down", "Add", R"({"a":{"b":{"c":{"d":1}}}})",
       R"({"a":{"b":{"c":1}}})", "TypeMismatch: c:b:a", true},
      {"arrays merge by name, unnamed elements dropped", "Add",
       R"({"p":[{"name":"x","v":1,"w":0},{"v":9}]})", R"({"p":[{"name":"x","v":2},{"name":"y"}]})",
       "{\n\t\"p\": [\n\t\t{\n\t\t\t\"name\": \"x\",\n\t\t\t\"v\": 2,\n\t\t\t\"w\": 0\n\t\t},\n"
       "\t\t{\n\t\t\t\"name\": \"y\"\n\t\t}\n\t]\n}\n"},
      {"object delta matches by its prop", "Add", R"({"p":[{"id":"j"},{"id":"k","on":false}]})",
       R"({"p":{"prop":"id","value":[{"id":"k","on":true}]}})",
       "{\n\t\"p\": [\n\t\t{\n\t\t\t\"id\": \"j\"\n\t\t},\n"
       "\t\t{\n\t\t\t\"id\": \"k\",\n\t\t\t\"on\": true\n\t\t}\n\t]\n}\n"},
      // Target order first (a repeated key twice, both the merged last one), then new elements
      // in the delta's order.
      {"array order and repeated keys", "Add",
       R"({"p":[{"name":"b"},{"name":"x","v":1},{"name":"x","w":3}]})",
       R"({"p":[{"name":"c"},{"name":"x","v":2},{"name":"a"}]})",
       "{\n\t\"p\": [\n\t\t{\n\t\t\t\"name\": \"b\"\n\t\t},\n"
       "\t\t{\n\t\t\t\"name\": \"x\",\n\t\t\t\"v\": 2,\n\t\t\t\"w\": 3\n\t\t},\n"
       "\t\t{\n\t\t\t\"name\": \"x\",\n\t\t\t\"v\": 2,\n\t\t\t\"w\": 3\n\t\t},\n"
       "\t\t{\n\t\t\t\"name\": \"c\"\n\t\t},\n\t\t{\n\t\t\t\"name\": \"a\"\n\t\t}\n\t]\n}\n"},
      // The matched element loses the delta's members; an element left empty disappears.
      {"remove inside arrays", "Remove",
       R"({"p":[{"name":"x","v":1},{"name":"y","v":2},{"name":"z"}]})",
       R"({"p":[{"name":"x"},{"name":"y","v":0},{"name":"q"}]})",
       "{\n\t\"p\": [\n\t\t{\n\t\t\t\"v\": 1\n\t\t},\n\t\t{\n\t\t\t\"name\": "
       "\"z\"\n\t\t}\n\t]\n}\n"},
      {"array merge errors come back unchanged", "Add", R"({"a":{"p":[{"name":"x","v":{}}]}})",
       R"({"a":{"p":[{"name":"x","v":1}]}})", "TypeMismatch: v:x:a", true},
      {"text delta for an array", "Add", R"({"p":[]})", R"({"p":"x"})",
       "Not supported format for delta file", true},
      {"object delta without prop", "Add", R"({"p":[{"name":"x"}]})", R"({"p":{"value":[]}})",
       "Not supported format for delta file", true},
      {"object delta without value", "Remove", R"({"p":[{"id":"x"}]})", R"({"p":{"prop":"id"}})",
       "Not supported format for delta file", true},
      // A key member name that is no text is an unusable delta, not a fault of the program.
      {"object delta with a number prop", "Add", R"({"p":[{"id":"x"}]})",
       R"({"p":{"prop":1,"value":[{"id":"x"}]}})", "Not supported format for delta file", true},
      {"object delta with an object prop", "Remove", R"({"p":[{"id":"x"}]})",
       R"({"p":{"prop":{"id":1},"value":[]}})", "Not supported format for delta file", true},
      {"null in the target", "Add", R"({"a":null})", R"({"a":1})",
       "Unsupported null value in the target for key a", true},
      {"scalar target element", "Add", R"({"p":["s"]})", R"({"p":[{"name":"s"}]})",
       "Unsupported element at index 0 of array p: string is not an object", true},
      {"scalar delta element", "Add", R"({"p":[{"name":"s"}]})", R"({"p":[{"name":"s"},7]})",
       "Unsupported element at index 1 of array p: number is not an object", true},
      {"key member that is no text", "Add", R"({"p":[{"name":"s"}]})", R"({"p":[{"name":1}]})",
       "Unsupported element at index 0 of array p: member name is number, not a text", true},
      // Nothing to merge still rewrites: sorted, tab indented, <>& escaped, numbers from their
      // double value (digits beyond 2^53 are not kept).
      {"empty delta normalises the file", "Add",
       "{ \"z\" : [ ],\n  \"m\":{}, \"t\":\"<a&b>\", \"n\": 1.50, \"e\": 1E21, \"s\": 1e-7,\n"
       "  \"i\": 9007199254740993, \"f\": false, \"u\": null}",
       "{}",
       "{\n\t\"e\": 1e+21,\n\t\"f\": false,\n\t\"i\": 9007199254740992,\n\t\"m\": {},\n"
       "\t\"n\": 1.5,\n\t\"s\": 1e-7,\n\t\"t\": \"\\u003ca\\u0026b\\u003e\",\n\t\"u\": null,\n"
       "\t\"z\": []\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("agent/conf/cfg.json", c.target);
    Write("package/delta/cfg.json", c.delta);
    auto o = op(c.action);
    o.RestoreOnFailure = true;
    auto [restore, err] = run(o);
    if (c.fails) {
      EXPECT_TRUE(restore);
      EXPECT_TRUE(err.message().starts_with(
          "TXConfigOperationError : Config operation failed. Error:- " + c.want + " Operation: "))
          << err.message();
      EXPECT_EQ(target(), c.target);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(target(), c.want);
    }
  }
}

TEST_F(MergeOperatorTest, UnreadableFilesAndActionsFailWithTheirTexts) {
  const std::string targetPath = base() + "/conf/cfg.json";
  const std::string deltaPath = package() + "/delta/cfg.json";
  struct Case {
    std::string what, action, target, delta, want;
  } cases[] = {
      {"unknown action", "Update", "{}", "{}",
       "TXConfigOperationError : Unsupported Action : Update"},
      {"lower-case action", "add", "{}", "{}", "TXConfigOperationError : Unsupported Action : add"},
      {"empty target", "Add", "", "{}",
       "TXConfigOperationError : Config operation Parse File for " + targetPath + " Failed."},
      {"target not an object", "Add", "[1]", "{}",
       "TXConfigOperationError : Config operation Parse File for " + targetPath + " Failed."},
      {"broken delta", "Add", "{}", "{\"a\":",
       "TXConfigOperationError : Config operation Parse File for " + deltaPath + " Failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("agent/conf/cfg.json", c.target);
    Write("package/delta/cfg.json", c.delta);
    auto o = op(c.action);
    o.RestoreOnFailure = true;
    auto [restore, err] = run(o);
    EXPECT_TRUE(restore);
    EXPECT_TRUE(
        err.message().starts_with("TXConfigOperationError : Config operation failed. "
                                  "Error:- " +
                                  c.want))
        << err.message();
    EXPECT_EQ(target(), c.target);
  }

  std::filesystem::remove(at("agent/conf/cfg.json"));
  auto [restore, err] = run([&] {
    auto o = op("Add");
    o.RestoreOnFailure = true;
    return o;
  }());
  EXPECT_NE(err.message().find("Parse File for " + targetPath + " Failed"), std::string::npos);
  EXPECT_FALSE(Exists("agent/conf/cfg.json"));
}

TEST_F(MergeOperatorTest, ChecksumGateAlwaysAsksForRestore) {
  Write("agent/conf/cfg.json", R"({"a":1})");
  Write("package/delta/cfg.json", R"({"a":2})");
  auto o = op("Add");
  o.FileHash = fsutil::CalculateMD5("txn", package() + "/delta/cfg.json");
  ASSERT_FALSE(run(o).second);  // the right digest passes
  EXPECT_EQ(target(), "{\n\t\"a\": 2\n}\n");

  // A wrong digest and an unknown digest type; RestoreOnFailure is false: the gate ignores it.
  Write("agent/conf/cfg.json", R"({"a":1})");
  for (auto [hash, type] : {std::pair{std::string(32, '0'), ""}, std::pair{o.FileHash, "CRC32"}}) {
    o.FileHash = hash;
    o.FileHashType = type;
    auto [restore, err] = run(o);
    EXPECT_TRUE(restore);
    EXPECT_TRUE(err.message().starts_with(
        Format("TXConfigOperationChecksumError : Error while validating Checksum for operation: "
               "%+v, Error : ",
               o)))
        << err.message();
  }

  // A digest service that reports a plain mismatch without an error.
  decltype(fsutil::ValidateChecksum)::Override gate(
      fsutil::ValidateChecksum, [](const std::string&, const std::string&, const std::string&) {
        return fsutil::checksum::Verdict{false, Error()};
      });
  auto [restore, err] = run(o);
  EXPECT_TRUE(restore);
  EXPECT_EQ(
      err.message(),
      Format("TXConfigOperationChecksumError : Checksum invalid for config operation: %+v", o));
  EXPECT_EQ(target(), R"({"a":1})");
}

TEST_F(MergeOperatorTest, RestoreFlagFollowsPackageTypeAndConfiguration) {
  struct Case {
    std::string type;
    bool restoreOnFailure, considerRestore, wantRestore;
  } cases[] = {
      {"", false, true, false},
      {"", true, false, true},
      {"package-vendor", true, false, false},
      {"package-vendor", true, true, true},
      {"package-vendor", false, true, false},
  };
  Write("agent/conf/cfg.json", R"({"a":{"b":1}})");
  Write("package/delta/cfg.json", R"({"a":5})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + Format(" %v %v", c.restoreOnFailure, c.considerRestore));
    config::Config cfg;
    cfg.ConsiderRestoreOnFailure = c.considerRestore;
    config::SetForTesting(cfg);
    status_.Type = c.type;
    auto o = op("Add");
    o.RestoreOnFailure = c.restoreOnFailure;
    auto [restore, err] = run(o);
    EXPECT_EQ(restore, c.wantRestore);
    // Without a restore the failure is only logged: the dispatcher sees a success.
    EXPECT_EQ(static_cast<bool>(err), c.wantRestore);
  }
  EXPECT_NE(Read("test.log")
                .find("TXConfigOperationError : Config operation failed. Error:- "
                      "TypeMismatch: a Operation: {Type:Configuration"),
            std::string::npos);
}

TEST_F(MergeOperatorTest, PathsLeavingTheirRootAreRefused) {
  Write("outside.json", R"({"a":1})");
  Write("package/delta/cfg.json", R"({"a":2})");
  for (auto [name, installationPath] : {std::pair{"delta/cfg.json", "../outside.json"},
                                        std::pair{"../outside.json", "conf/cfg.json"}}) {
    auto o = op("Add");
    o.Name = name;
    o.InstallationPath = installationPath;
    o.RestoreOnFailure = true;
    auto [restore, err] = run(o);
    EXPECT_TRUE(restore);
    EXPECT_NE(err.message().find("TXPathOutsideBaseError"), std::string::npos) << err.message();
  }
  EXPECT_EQ(Read("outside.json"), R"({"a":1})");
}

TEST(ArrayOfTest, TargetOrderThenNewSourceKeysOnce) {
  nlohmann::json index = {{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_EQ(arrayOf({"b", "gone", "a", "b"}, {"c", "a", "c", "gone"}, index),
            nlohmann::json::parse("[2, 1, 2, 3]"));
}

}  // namespace
}  // namespace tarvex::operators
