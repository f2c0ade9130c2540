/*
 * Drives the patch operator through Process on real files in a temporary tree and compares the
 * bytes left behind. The fixture writes one target before each test; a test puts its patch at the
 * path that op() names, calls run(), then reads the returned pair, the target and sometimes the
 * log. The agent's configuration is process-wide state, so the remove test sets the flag it
 * depends on before each run. The last test goes through NewOperator instead, to pin which
 * manifest versions reach this operator and which reach the merge.
 */
#include "operators/json_patch_operator.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "config/config.h"
#include "fsutil/file_utils.h"
#include "fsutil/test_support.h"
#include "operators/merge_operator.h"
#include "operators/operator.h"
#include "operators/test_tree.h"

namespace tarvex::operators {
namespace {

// Unsorted members, uneven blanks, a number with a trailing zero and raw <&> make any rewrite
// visible: a patch that succeeds changes these bytes even when it changes no value, so equality
// with kTarget proves that nothing was written.
constexpr char kTarget[] = "{\"b\": [1, 2],\n  \"a\": {\"x\": \"<&>\", \"n\": 1.50}}";

class JsonPatchOperatorTest : public testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    Write("agent/conf/cfg.json", kTarget);
  }
  // Leaves FileHash and RestoreOnFailure at their defaults. A test that expects an error back must
  // set RestoreOnFailure, otherwise a failed patch is only logged and run() reports success.
  store::Operation op(const std::string& action = "Add") {
    store::Operation o;
    o.Type = "Configuration";
    o.Action = action;
    o.Name = "patches/cfg.json";
    o.InstallationPath = "conf/cfg.json";
    return o;
  }
  // Builds a new operator for each call because it keeps its own const copy of the operation. Name
  // is resolved below package() and InstallationPath below base().
  std::pair<bool, Error> run(const store::Operation& o) {
    JsonPatchOperator jo(o, package());
    return jo.Process("txn", base());
  }
  // Installs a fresh configuration with only this member set, so every other setting goes back to
  // its default.
  void allowMissingOnRemove(bool allow) {
    config::Config c;
    c.AllowMissingPathOnRemove = allow;
    config::SetForTesting(c);
  }
  std::string target() { return Read("agent/conf/cfg.json"); }
  std::string targetPath() { return Native("agent/conf/cfg.json"); }
  std::string patchPath() { return Native("package/patches/cfg.json"); }
};

TEST_F(JsonPatchOperatorTest, EveryActionAppliesThePatchInTheEngineForm) {
  // Sorted members, four blanks, numbers and texts as written, no final line break.
  const std::string want =
      "{\n    \"a\": {\n        \"n\": 1.50,\n        \"x\": \"\\u003c\\u0026\\u003e\",\n"
      "        \"y\": true\n    },\n    \"b\": [\n        1,\n        2\n    ]\n}";
  Write("package/patches/cfg.json", R"([{"op":"add","path":"/a/y","value":true}])");
  // The patch operator ignores the Action, so even "Rewrite" and an empty text, which ModeFor
  // would refuse, must give the same bytes.
  for (const char* action : {"Add", "Remove", "Rewrite", ""}) {
    SCOPED_TRACE(action);
    // Starts each round from the original text. On an already patched file the same "add" would
    // yield the same bytes, and a round that did nothing would go unnoticed.
    Write("agent/conf/cfg.json", kTarget);
    auto [restore, err] = run(op(action));
    EXPECT_FALSE(restore);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(target(), want);
  }
  // The new content waited in temporary files that are gone again.
  EXPECT_EQ(Snapshot("agent/conf").size(), 1u);
  EXPECT_EQ(Snapshot("package/patches").size(), 1u);
}

TEST_F(JsonPatchOperatorTest, MissingMemberOnRemoveFollowsConfiguration) {
  Write("package/patches/cfg.json", R"([{"op":"remove","path":"/a/gone"}])");
  auto o = op("Remove");
  o.RestoreOnFailure = true;

  allowMissingOnRemove(false);
  auto [restore, err] = run(o);
  EXPECT_TRUE(restore);
  // Only the start is compared: the engine's own reason and the printed operation follow it.
  EXPECT_TRUE(err.message().starts_with(
      "TXConfigOperationError : Config operation failed. Error:- error while applying patch: "
      "[map[op:\"remove\" path:\"/a/gone\"]] with error: error in remove for path: '/a/gone': "))
      << err.message();
  EXPECT_EQ(target(), kTarget);

  // The same patch now succeeds without removing anything, yet the file is still rewritten in the
  // engine's form: sorted, and with <&> escaped.
  allowMissingOnRemove(true);
  std::tie(restore, err) = run(o);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(target(),
            "{\n    \"a\": {\n        \"n\": 1.50,\n        \"x\": \"\\u003c\\u0026\\u003e\"\n    "
            "},\n    \"b\": [\n        1,\n        2\n    ]\n}");
}

// Every failure leaves the file byte for byte as it was; with RestoreOnFailure it is returned,
// without it only logged.
TEST_F(JsonPatchOperatorTest, FailuresLeaveTheTargetUntouched) {
  // `want` is the start of the cause inside the operator's error, and an empty `patch` means that
  // no patch file is written. In "failing test op" the add of /c succeeds before the test compares
  // 1 with 2, so an unchanged target shows that steps already applied are not written.
  struct Case {
    std::string what, patch, installationPath, want;
  } cases[] = {
      {"missing target", R"([])", "conf/none.json",
       "error reading file: " + Native("agent/conf/none.json") + " with error: open " +
           Native("agent/conf/none.json") + ": " + fsutil::testsupport::MissingFileText()},
      {"missing patch", "", "conf/cfg.json",
       "error reading file: " + patchPath() + " with error: "},
      {"patch not an array", R"({"op":"add"})", "conf/cfg.json",
       "error while decoding patch JSON: " + patchPath() + " with error: "},
      {"failing test op",
       R"([{"op":"add","path":"/c","value":1},{"op":"test","path":"/c","value":2}])",
       "conf/cfg.json", "error while applying patch: "},
      {"unknown op", R"([{"op":"merge","path":"/a"}])", "conf/cfg.json",
       "error while applying patch: [map[op:\"merge\" path:\"/a\"]] with error: Unexpected kind: "
       "merge"},
  };
  for (bool restoreOnFailure : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Clears the patch of the previous case; without this "missing patch" would find the one
      // left by "missing target". Removing a file that does not exist is no error here.
      std::filesystem::remove(at("package/patches/cfg.json"));
      if (!c.patch.empty()) Write("package/patches/cfg.json", c.patch);
      auto o = op();
      o.InstallationPath = c.installationPath;
      o.RestoreOnFailure = restoreOnFailure;
      auto [restore, err] = run(o);
      EXPECT_EQ(restore, restoreOnFailure);
      if (restoreOnFailure) {
        EXPECT_TRUE(err.message().starts_with(
            "TXConfigOperationError : Config operation failed. Error:- " + c.want))
            << err.message();
        EXPECT_NE(err.message().find(Format(" Operation: %+v", o)), std::string::npos);
      } else {
        EXPECT_FALSE(err) << err.message();
      }
      EXPECT_EQ(Snapshot("agent/conf"),
                (std::map<std::string, std::string>{{"cfg.json", kTarget}}));
    }
  }
  // The rounds without RestoreOnFailure returned no error, so the log must hold the text; one of
  // the causes is looked up as a sample.
  EXPECT_NE(Read("test.log")
                .find("TXConfigOperationError : Config operation failed. Error:- "
                      "error while decoding patch JSON: "),
            std::string::npos);

  // An empty target is refused by the engine.
  Write("agent/conf/cfg.json", "");
  // A patch without steps is valid, which leaves the empty target as the only reason to fail.
  Write("package/patches/cfg.json", R"([])");
  auto o = op();
  o.RestoreOnFailure = true;
  auto [restore, err] = run(o);
  EXPECT_TRUE(
      err.message().starts_with("TXConfigOperationError : Config operation failed. "
                                "Error:- error while applying patch: [] with error: "))
      << err.message();
  EXPECT_EQ(target(), "");
}

TEST_F(JsonPatchOperatorTest, ChecksumGateAndPathConfinement) {
  Write("package/patches/cfg.json", R"([{"op":"replace","path":"/b/0","value":7}])");
  auto o = op();
  o.FileHash = std::string(64, '0');
  o.FileHashType = "SHA256";
  auto [restore, err] = run(o);  // RestoreOnFailure is false: the gate ignores it
  EXPECT_TRUE(restore);
  EXPECT_TRUE(err.message().starts_with(Format(
      "TXConfigOperationChecksumError : Error while validating Checksum for operation: %+v", o)))
      << err.message();
  EXPECT_EQ(target(), kTarget);

  // The file exists and holds valid JSON, so a run that followed either path would find something
  // to read. The first pair leaves the root through the target, the second through the patch.
  Write("outside.json", "{}");
  for (auto [name, installationPath] : {std::pair{"patches/cfg.json", "../outside.json"},
                                        std::pair{"../outside.json", "conf/cfg.json"}}) {
    // Starts from a new operation to drop the digest set above, which would stop the run at the
    // checksum gate before the paths are looked at.
    o = op();
    o.Name = name;
    o.InstallationPath = installationPath;
    o.RestoreOnFailure = true;
    std::tie(restore, err) = run(o);
    EXPECT_TRUE(restore);
    EXPECT_NE(err.message().find("TXPathOutsideBaseError"), std::string::npos) << err.message();
  }
  EXPECT_EQ(Read("outside.json"), "{}");
  EXPECT_EQ(target(), kTarget);
}

// Private, or read-only (what Windows keeps of the bits).
TEST_F(JsonPatchOperatorTest, ReplacedFileKeepsItsPermissions) {
  using fsutil::testsupport::KeptBits;
  using fsutil::testsupport::KeptPerms;
  Write("package/patches/cfg.json", R"([{"op":"replace","path":"/b/0","value":7}])");
  // The target is replaced rather than written in place, so its bits survive only if they are
  // carried over. With 0444 the test also shows that a read-only target can be patched.
  for (unsigned bits : {0600u, 0444u}) {
    SCOPED_TRACE(bits);
    Write("agent/conf/cfg.json", kTarget);
    std::filesystem::permissions(at("agent/conf/cfg.json"), std::filesystem::perms(bits));
    ASSERT_FALSE(run(op()).second);
    EXPECT_EQ(KeptPerms(Native("agent/conf/cfg.json")), KeptBits(bits));
    EXPECT_NE(target().find("\"b\": [\n        7,"), std::string::npos) << target();
    // Makes the file writable again so that a later write, or the removal of the tree on Windows,
    // is not refused.
    std::filesystem::permissions(at("agent/conf/cfg.json"), std::filesystem::perms(0600));
  }
}

TEST_F(JsonPatchOperatorTest, NewOperatorRoutesConfigurationByManifestVersion) {
  store::PackageInstallationStatus status;
  auto make = [&](const std::string& version) {
    return NewOperator(version, "Configuration", op(), package(), status);
  };
  EXPECT_NE(dynamic_cast<JsonPatchOperator*>(make("2.0").get()), nullptr);
  // The version is compared as exact text, so near spellings of "2.0" fall to the merge.
  for (const char* version : {"1.0", "", "2", "2.0.0", " 2.0"}) {
    EXPECT_NE(dynamic_cast<ConfigOperator*>(make(version).get()), nullptr) << version;
  }

  // Each writes its own form: the merge with tabs and a final newline, the patch with four
  // blanks and none.
  Write("package/patches/cfg.json", R"({"c":{"d":1}})");
  // The merge turns 1.50 into 1.5 because it writes numbers from their double value. The patch run
  // below starts from this file, so it sees and keeps 1.5.
  ASSERT_FALSE(make("1.0")->Process("txn", base()).second);
  EXPECT_TRUE(target().starts_with("{\n\t\"a\": {\n\t\t\"n\": 1.5,")) << target();
  EXPECT_TRUE(target().ends_with("\t\"c\": {\n\t\t\"d\": 1\n\t}\n}\n")) << target();

  // Takes out the member the merge has just added, so this step depends on the one before. With
  // "c" gone the array "b" is last, which is why the text ends in a closing bracket and brace.
  Write("package/patches/cfg.json", R"([{"op":"remove","path":"/c"}])");
  ASSERT_FALSE(make("2.0")->Process("txn", base()).second);
  EXPECT_TRUE(target().starts_with("{\n    \"a\": {\n        \"n\": 1.5,")) << target();
  EXPECT_TRUE(target().ends_with("    ]\n}")) << target();
}

}  // namespace
}  // namespace tarvex::operators
