/*
 * Pins the merge operator's results to exact bytes and exact error texts. Most tests write a
 * target and a delta into a temporary tree, run the operator on them and read the file back; the
 * write-failure test does the same for the patch operator through NewOperator. The MergeText tests
 * compare the raw text merge with the tree merge on the same documents, and check that what it
 * declines still gets its result or error by the other path. Configuration, log and replaceable
 * functions are shared state, so the tests that depend on them install their own values or
 * overrides first.
 */
#include "operators/merge_operator.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/format.h"
#include "config/config.h"
#include "fsutil/file_utils.h"
#include "operators/merge_reference.h"
#include "operators/operator.h"
#include "operators/test_tree.h"
#include "testing/platform_facts.h"

namespace tarvex::operators {
namespace {

// Unlike a fixture with a ready target, this one writes no files: each test supplies its own
// target and delta at the paths that op() names.
class MergeOperatorTest : public testing::TempTree {
 protected:
  // FileHash and RestoreOnFailure keep their defaults. A test that wants to see a merge error must
  // set RestoreOnFailure, because otherwise the failure is only logged and the returned error is
  // empty.
  store::Operation op(const std::string& action) {
    store::Operation o;
    o.Type = "Configuration";
    o.Action = action;
    o.Name = "delta/cfg.json";
    o.InstallationPath = "conf/cfg.json";
    return o;
  }
  // The operator copies `status_` when it is built, so a test must change the Type before it calls
  // run().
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
  // Each row is one rule, traced from input to bytes. In "object delta matches by its prop" the
  // elements are keyed by "id": "j" is not in the delta and stays, "k" gets its "on" replaced by
  // true. In the last row 9007199254740993 is 2^53 + 1, which no double can hold, so the file ends
  // up with 9007199254740992.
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
    // Both files are written anew for each row, since a successful row rewrites the target.
    Write("agent/conf/cfg.json", c.target);
    Write("package/delta/cfg.json", c.delta);
    auto o = op(c.action);
    // Set for successful rows too, where it has no effect; for the failing ones it brings the
    // error back to the caller.
    o.RestoreOnFailure = true;
    auto [restore, err] = run(o);
    if (c.fails) {
      EXPECT_TRUE(restore);
      // The " Operation: " after `want` pins the end of the merge error as well as its start.
      // "TypeMismatch: a" would therefore not match an error that went on with further names, such
      // as "TypeMismatch: a:b".
      EXPECT_TRUE(err.message().starts_with(
          "TXConfigOperationError : Config operation failed. Error:- " + c.want + " Operation: "))
          << err.message();
      // Compared with the raw input and not with a normalised form, so even a harmless rewrite
      // after a failed merge would show.
      EXPECT_EQ(target(), c.target);
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(target(), c.want);
    }
  }
}

// Covers what fails before any member is merged: the Action first, then the parse of the target,
// then the parse of the delta.
TEST_F(MergeOperatorTest, UnreadableFilesAndActionsFailWithTheirTexts) {
  // The errors name the files by their native paths, so the expected texts have to be built at run
  // time.
  const std::string targetPath = Native("agent/conf/cfg.json");
  const std::string deltaPath = Native("package/delta/cfg.json");
  // `want` stops at "Failed." for the parse errors and leaves the parser's own words open. The two
  // Action rows use valid files, so nothing but the Action can be at fault; "add" shows that the
  // comparison respects case.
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

  // A missing target is reported like one that cannot be parsed, and the merge must not create it.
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
  // An MD5 digest, with FileHashType left at its default: an operation without a stated type is
  // checked this way.
  o.FileHash = fsutil::CalculateMD5("txn", package() + "/delta/cfg.json");
  ASSERT_FALSE(run(o).second);  // the right digest passes
  EXPECT_EQ(target(), "{\n\t\"a\": 2\n}\n");

  // A wrong digest and an unknown digest type; RestoreOnFailure is false: the gate ignores it.
  Write("agent/conf/cfg.json", R"({"a":1})");
  // Both pairs are built before the loop starts, so the second holds a copy of the right digest
  // even though the first round overwrites o.FileHash. That round can therefore fail only because
  // of the type.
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
        // A verdict of false without an error takes another branch and gives another text:
        // "Checksum invalid" and no ", Error : " part. The override stays in force until the end
        // of the test.
        return fsutil::checksum::Verdict{false, Error()};
      });
  auto [restore, err] = run(o);
  EXPECT_TRUE(restore);
  EXPECT_EQ(
      err.message(),
      Format("TXConfigOperationChecksumError : Checksum invalid for config operation: %+v", o));
  // None of the three refused runs got as far as the merge; a successful one would have left tabs
  // and a final newline.
  EXPECT_EQ(target(), R"({"a":1})");
}

TEST_F(MergeOperatorTest, RestoreFlagFollowsPackageTypeAndConfiguration) {
  // A restore needs restoreOnFailure in every row, and for the type "package-vendor"
  // considerRestore as well. The first row shows that considerRestore alone asks for nothing, and
  // the second that other types do not need it.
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
  // An object met by the number 5 fails with "TypeMismatch: a" in every row. The target never
  // changes, so it is enough to write both files once, ahead of the loop.
  Write("agent/conf/cfg.json", R"({"a":{"b":1}})");
  Write("package/delta/cfg.json", R"({"a":5})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + Format(" %v %v", c.restoreOnFailure, c.considerRestore));
    config::Config cfg;
    cfg.ConsiderRestoreOnFailure = c.considerRestore;
    config::SetForTesting(cfg);
    // Must come before run(), which copies the status into a new operator.
    status_.Type = c.type;
    auto o = op("Add");
    o.RestoreOnFailure = c.restoreOnFailure;
    auto [restore, err] = run(o);
    EXPECT_EQ(restore, c.wantRestore);
    // Without a restore the failure is only logged: the dispatcher sees a success.
    EXPECT_EQ(static_cast<bool>(err), c.wantRestore);
  }
  // The text has to be in the log because the rows without a restore handed back no error to carry
  // it.
  EXPECT_NE(Read("test.log")
                .find("TXConfigOperationError : Config operation failed. Error:- "
                      "TypeMismatch: a Operation: {Type:Configuration"),
            std::string::npos);
}

// A write that fails reaches the status row in these exact words, for the merge and the patch
// alike, and leaves the file as it was: once through a real failure (a file whose name leaves no
// room for a temporary sibling), once through a writer that fails.
TEST_F(MergeOperatorTest, WriteFailuresReadExactly) {
  // 250 characters and ".json" make 255, the longest name that common file systems accept. The
  // target itself can exist, but a temporary sibling with a longer name cannot be opened.
  const std::string longName = std::string(250, 'c') + ".json";
  const std::string longTarget = Native("agent/conf/" + longName);
  const std::string target = Native("agent/conf/cfg.json");
  Write("agent/conf/" + longName, R"({"a":1})");
  // The writer's own words for that name, which Windows takes from what its file system makes of
  // it (Wine: not found).
  const std::string tooLong = fsutil::WriteFileAtomic(longTarget, "x", 0666).message();
  // Only the wording outside Windows is fixed here; the cases below use whatever text the writer
  // gave for this name.
  if (!testing::kOnWindows) {
    EXPECT_EQ(tooLong, "open " + longTarget + ": file name too long");
  }
  // The delta and the patch are both valid and both set "a" to 2, so the run gets through reading
  // and merging and can fail only at the write.
  Write("package/delta/cfg.json", R"({"a":2})");
  Write("package/patch/cfg.json", R"([{"op":"replace","path":"/a","value":2}])");
  // `version` selects the operator: "1.0" takes the merge and "2.0" the patch. `name` must fit
  // that choice, since one expects a delta object and the other an array of steps.
  struct Case {
    std::string what, version, installationPath, name, want;
    bool failingWriter = false;
  } cases[] = {
      {"merge, name too long", "1.0", "conf/" + longName, "delta/cfg.json",
       "TXConfigOperationError : Config operation Write File for " + longTarget +
           " Failed. Error:- " + tooLong},
      {"merge, failing writer", "1.0", "conf/cfg.json", "delta/cfg.json",
       "TXConfigOperationError : Config operation Write File for " + target +
           " Failed. Error:- write " + target + ": no space left on device",
       true},
      {"patch, name too long", "2.0", "conf/" + longName, "patch/cfg.json",
       "error while writing modified JSON to file: " + longTarget + " with error: " + tooLong},
      {"patch, failing writer", "2.0", "conf/cfg.json", "patch/cfg.json",
       "error while writing modified JSON to file: " + target + " with error: write " + target +
           ": no space left on device",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Optional, so that the failing writer is installed only for the cases that ask for it and is
    // gone before the next one. Left in place, it would give "patch, name too long" the wrong
    // words.
    std::optional<decltype(fsutil::WriteFileAtomic)::Override> failing;
    if (c.failingWriter) {
      failing.emplace(fsutil::WriteFileAtomic,
                      [](const std::string& path, std::string_view, std::uint32_t) {
                        return Error("write " + path + ": no space left on device");
                      });
    }
    Write("agent/" + c.installationPath, R"({"a":1})");
    store::Operation o = op("Add");
    o.Name = c.name;
    o.InstallationPath = c.installationPath;
    // Both rounds use the same file, which works because the failed first round has to leave it as
    // it was.
    for (bool restoreOnFailure : {true, false}) {
      o.RestoreOnFailure = restoreOnFailure;
      auto [restore, err] =
          NewOperator(c.version, "Configuration", o, package(), status_)->Process("txn", base());
      // Built inside the loop because the printed operation must be the one of this round, with
      // its own RestoreOnFailure.
      const std::string row = Format(
          "TXConfigOperationError : Config operation failed. Error:- %s Operation: %+v", c.want, o);
      EXPECT_EQ(restore, restoreOnFailure);
      // Without a restore the same words go to the log and the operation counts as done.
      EXPECT_EQ(err.message(), restoreOnFailure ? row : "");
      if (!restoreOnFailure) {
        EXPECT_NE(Read("test.log").find(row), std::string::npos);
      }
    }
    EXPECT_EQ(Read("agent/" + c.installationPath), R"({"a":1})");
    // A leading dot marks a temporary sibling here. The check covers the whole folder, including
    // files left by earlier cases.
    for (const auto& [name, bytes] : Snapshot("agent/conf")) {
      EXPECT_FALSE(name.starts_with(".")) << "left behind: " << name;
    }
  }
}

// Both paths of an operation are confined, each to its own root: Name to the package folder and
// InstallationPath to the base folder. The first pair breaks the second rule, the second pair the
// first.
TEST_F(MergeOperatorTest, PathsLeavingTheirRootAreRefused) {
  // The file exists and is valid JSON, so the runs cannot fail merely for want of something to
  // read, and a merge that went through would change its bytes.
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
    // Searched for inside the message because the operator wraps the cause in its own "Config
    // operation failed" text.
    EXPECT_NE(err.message().find("TXPathOutsideBaseError"), std::string::npos) << err.message();
  }
  EXPECT_EQ(Read("outside.json"), R"({"a":1})");
}

// The merge on raw text must give the tree merge's bytes, or its error, for every document it
// takes on, in both modes: escapes and numbers in every spelling, names given twice, unsorted and
// oddly indented members, keys with escapes, repeated array keys and every merge error.
TEST(MergeTextTest, GivesTheTreeMergesBytes) {
  // No expected text is listed, as the tree merge supplies it. In "arrays by name and prop", Add
  // turns the target keys b, x, x, y and the delta keys c, x, a, c, b into b, x, x, y, c, a; the
  // element without a name is dropped, and "c" is the later of its two versions, the one with "z".
  struct Case {
    std::string what, target, delta;
  } cases[] = {
      {"texts", R"({"s":"a\u0041\/\"\\\n\t\u0001\u007f<&>","u":"é\u00e9\u2028 \ud83d\ude00😀"})",
       R"({"s":"x","n":"\u2029<\ud83d\ude00>","u":"v"})"},
      {"numbers",
       R"({"a":1.50,"b":1E21,"c":1e-7,"d":-0,"e":-0.0,"f":9007199254740993,"g":1.7976931348623157e308,)"
       R"("h":-4.9e-324,"i":2e-400,"j":123456789012345678901234567890,"k":0.1,"l":-5,"m":1e2,)"
       R"("n":123456789012345,"o":-999999999999999,"p":1234567890123456,"q":5e-324,"r":0})",
       R"({"z":[1.0,-0,1E+2,0.000001,1e-6,1e21,1e20]})"},
      {"names given twice and unsorted", "{ \"b\" :1 ,\"a\":{\"y\":1,\"x\":2,\"y\":3},\"b\":\n2 }",
       R"({"a":{"x":5,"x":{"q":1}},"c":true,"c":false})"},
      {"escaped names", R"({"\u0061":{"n\u00e9":1},"<k>":[{"na\u006de":"\u0078","v":1}]})",
       R"({"a":{"né":2},"\u003ck\u003e":[{"name":"x","w":2},{"\u006eame":"y"}]})"},
      {"arrays by name and prop",
       R"({"p":[{"name":"b"},{"name":"x","v":1},{"name":"x","w":3},{"v":9},{"name":"y","v":{}}],)"
       R"("q":[{"id":"k","on":false},{"id":"j","id":"k2"}],"r":[]})",
       R"({"p":[{"name":"c"},{"name":"x","v":2},{"name":"a"},{"name":"c","z":1},{"name":"b"}],)"
       R"("q":{"value":[{"id":"k","on":true},{"id":"k2","x":[1]}],"prop":"id"},"r":[{"name":"n"}]})"},
      {"remove empties", R"({"a":{"b":1},"p":[{"name":"x"},{"name":"y","v":2}],"d":4,"e":"s"})",
       R"({"a":{"b":0},"p":[{"name":"x"},{"name":"y","v":0}],"d":0,"e":{"q":1},"f":{}})"},
      {"type mismatch deep", R"({"a":{"b":{"c":{"d":1}}},"z":{}})", R"({"a":{"b":{"c":1}},"z":5})"},
      {"null target", R"({"a":null,"b":{}})", R"({"a":1,"b":2})"},
      {"bad delta for array", R"({"p":[],"q":[]})", R"({"p":{"prop":1,"value":[]},"q":"x"})"},
      {"bad elements", R"({"p":[{"name":"s"},"t",{"name":2}]})", R"({"p":[{"name":"s"},[7]]})"},
      {"bad key member", R"({"p":[{"name":"s"},{"name":true}]})", R"({"p":[]})"},
      {"bad delta element", R"({"p":[{"name":"s"}]})", R"({"p":[{"name":"s"},null]})"},
      {"error inside an element", R"({"a":{"p":[{"name":"x","v":{}}]}})",
       R"({"a":{"p":[{"name":"x","v":1}]}})"},
      {"nothing to merge", "\n\t{ \"z\" : [ ], \"m\":{ } ,\"t\" : [[1,[2,{}]],{\"k\":null}]}\r\n",
       "{}"},
  };
  for (const Case& c : cases) {
    // Every document is merged in both modes, whichever its delta was made for. Under Remove,
    // "type mismatch deep" simply deletes "b" and the then empty "a", and fails only when it
    // reaches "z", where 5 meets an object.
    for (std::string_view action : {"Add", "Remove"}) {
      SCOPED_TRACE(c.what + " " + std::string(action));
      // The first star opens the Result, the second follows the pointer. The Result is a
      // temporary, but the mode it points to is static, so the reference stays valid.
      const IMergeMode& mode = **ModeFor(action);
      std::optional<Result<std::string>> text = MergeText(c.target, c.delta, mode);
      // A decline would hide behind the fallback in the operator, so here it stops the test: all
      // of these documents have to be handled by the text merge itself.
      ASSERT_TRUE(text.has_value());
      Result<std::string> tree = testing::TreeMergeText(c.target, c.delta, mode);
      // The errors are compared first, then the texts. For a failed merge both texts fall back to
      // empty, so the first comparison decides; for a successful one the second does.
      EXPECT_EQ(text->error().message(), tree.error().message());
      EXPECT_EQ(text->value_or(""), tree.value_or(""));
    }
  }
}

// Documents the text merge cannot vouch for go the tree way, with the tree merge's result.
TEST_F(MergeOperatorTest, DocumentsTheTextMergeDeclinesStillMerge) {
  // In both rows the object itself is sound and only the bytes around it are unusual, so the tree
  // merge is expected to succeed and write the plain result.
  struct Case {
    std::string what, target, want;
  } cases[] = {
      {"byte order mark", "\xef\xbb\xbf{\"a\":1}", "{\n\t\"a\": 2\n}\n"},
      {"text after the object", "{\"a\":1} trailing", "{\n\t\"a\": 2\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Asks the text merge directly, because the operator's result alone would not show which of
    // the two paths produced it.
    EXPECT_FALSE(MergeText(c.target, R"({"a":2})", **ModeFor("Add")).has_value());
    Write("agent/conf/cfg.json", c.target);
    Write("package/delta/cfg.json", R"({"a":2})");
    auto [restore, err] = run(op("Add"));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(target(), c.want);
  }
  // What a strict reader refuses is refused in its words.
  for (const std::string& bad :
       std::vector<std::string>{"{\"a\":\"\xff\"}", R"({"a":"\ud800"})", R"({"a":"\udc00\ud800"})",
                                R"({"a":-1e400})", "{\"a\":1" + std::string(320, '0') + "}"}) {
    // The byte \xff never occurs in UTF-8, the escapes are surrogates without a proper partner,
    // and both numbers lie beyond the range of a double, which ends near 1.8e308: -1e400, and 1
    // followed by 320 zeros.
    EXPECT_FALSE(MergeText(bad, "{}", **ModeFor("Add")).has_value()) << bad;
    Write("agent/conf/cfg.json", bad);
    auto o = op("Add");
    o.RestoreOnFailure = true;
    auto [restore, err] = run(o);
    // "[json.exception." is how the JSON library starts its messages, so this shows that the
    // refusal came from the parser on the tree path.
    EXPECT_NE(err.message().find("Parse File for " + Native("agent/conf/cfg.json") +
                                 " Failed. Error:- [json.exception."),
              std::string::npos)
        << err.message();
    EXPECT_EQ(target(), bad);
  }
}

TEST(ArrayOfTest, TargetOrderThenNewSourceKeysOnce) {
  nlohmann::json index = {{"a", 1}, {"b", 2}, {"c", 3}};
  // The target keys give 2, nothing for "gone", 1, and 2 again for the repeated "b". Of the delta
  // keys only the first "c" adds its 3: "a" and the second "c" are already taken, and "gone" is
  // not in the index.
  EXPECT_EQ(arrayOf({"b", "gone", "a", "b"}, {"c", "a", "c", "gone"}, index),
            nlohmann::json::parse("[2, 1, 2, 3]"));
}

}  // namespace
}  // namespace tarvex::operators
