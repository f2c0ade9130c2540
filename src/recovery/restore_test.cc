/*
 * Runs package operations through the file operator on a temporary tree, restores, and compares
 * the tree with a snapshot taken before. CreateRestorePoint and the operators record what to undo
 * in the process-wide Lists(), or a test fills those lists by hand; restore() then works from
 * them. The lists outlive a restore, so a test that restores twice has to clear them in between.
 * Seam overrides stand in for services and for a deletion that fails.
 */
#include "recovery/restore.h"

#include <gtest/gtest.h>

#include "fsutil/file_utils.h"
#include "operators/file_operator.h"
#include "operators/operator.h"
#include "operators/test_tree.h"
#include "recovery/restore_point.h"
#include "restore_lists/restore_lists.h"

namespace tarvex::recovery {
namespace {

class RestoreTest : public testing::TempTree {
 protected:
  // Takes the operation by value so that setting Type leaves the caller's copy alone. The result's
  // first member says whether the operation asks for a restore, the second is its error.
  std::pair<bool, Error> run(store::Operation o) {
    o.Type = "File";
    operators::FileOperator fo(o, package(), status_);
    return fo.Process("txn", base());
  }
  Error restore() { return RestorePackage("txn", base(), manifest_, package(), status_); }

  // Both members go to every restore() call. status_ is also what each file operator gets, so a
  // value set on it shows up in the operators the restore creates.
  store::PackageManifest manifest_{.ManifestVersion = "1.0", .Name = "agent-update"};
  store::PackageInstallationStatus status_;
};

TEST_F(RestoreTest, FailedPackageLeavesTheTreeAsItFoundIt) {
  Write("agent/config/agent.json", "{\"v\":1}");
  Write("agent/config/schedule.json", "{\"every\":5}");
  Write("agent/bin/core.dll", "core v1");
  Write("agent/bin/legacy.dll", "legacy");
  Write("agent/readme.txt", "hi");
  Write("package/config/agent.json", "{\"v\":2}");
  Write("package/bin/core.dll", "core v2");
  Write("package/bin/extra.dll", "extra");
  const auto before = Snapshot();

  ASSERT_FALSE(CreateRestorePoint("txn", base(), {"config", "bin/core.dll"}, ".1.2.3.BK"));
  // Two files under config plus bin/core.dll. legacy.dll is not backed up and can only come back
  // through the rename list.
  ASSERT_EQ(Lists().BackupFileList.size(), 3u);

  store::Operation o;
  o.Action = "Add";
  // The first two names overwrite backed-up files; bin/extra.dll is new, so undoing it means
  // deleting it.
  for (const char* name : {"config/agent.json", "bin/core.dll", "bin/extra.dll"}) {
    o.Name = name;
    ASSERT_FALSE(run(o).second) << name;
  }
  o = {};
  o.Action = "Rename";
  o.InstallationPath = "bin";
  o.Name = "legacy.dll";
  o.NewFileName = "legacy.dll.old";
  // Puts the rename on record; without the flag the restore would not know that legacy.dll.old has
  // to move back.
  o.RestoreOnFailure = true;
  ASSERT_FALSE(run(o).second);
  o = {};
  o.Action = "Remove";
  o.Name = "config/schedule.json";
  ASSERT_FALSE(run(o).second);
  o = {};
  o.Action = "Add";
  o.Name = "bin/extra.dll";
  o.FileHash = "00000000000000000000000000000000";
  auto [restoreAsked, err] = run(o);
  ASSERT_TRUE(restoreAsked);
  // Guards the final comparison: had the operations changed nothing, it would pass even with a
  // restore that does nothing.
  ASSERT_NE(Snapshot(), before);

  // Comparing the text instead of the bool makes a failing run print the restore's error.
  EXPECT_EQ(restore().message(), "");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(RestoreTest, FoldersTheAddsMadeGoOnlyWhenNothingElseIsInThem) {
  Write("agent/bin/core.dll", "core");
  Write("package/bin/new/tool", "tool");
  const auto before = Snapshot();

  store::Operation o;
  o.Action = "Add";
  o.Name = "bin/new/tool";
  ASSERT_FALSE(run(o).second);
  o.Name = "logs/a/b/";  // folders only
  ASSERT_FALSE(run(o).second);
  // A renamed file that is moved back out of a new folder: the folder goes after the move.
  o = {};
  o.Action = "Rename";
  o.Name = "bin/core.dll";
  // The target lies in a folder the previous Add created, so logs/a is empty only once this file
  // has moved back to bin.
  o.NewFileName = "logs/a/core.dll";
  o.RestoreOnFailure = true;
  ASSERT_FALSE(run(o).second);
  // Fails after making its folders (the package file is missing), asking for the restore.
  o = {};
  o.Action = "Add";
  o.Name = "lib/x/missing.dll";
  o.RestoreOnFailure = true;
  ASSERT_TRUE(run(o).first);
  // Shows that the folder was made before the Add failed, so the restore has something to remove.
  ASSERT_TRUE(Exists("agent/lib/x"));

  EXPECT_EQ(restore().message(), "");
  EXPECT_EQ(Snapshot(), before);

  // Something nobody recorded (written by a program the package ran) keeps its folder.
  Lists().Clear();
  // With the lists cleared, this Add is all that is on record; entries left by the first restore
  // would otherwise be tried again.
  o = {};
  o.Action = "Add";
  o.Name = "bin/new/tool";
  ASSERT_FALSE(run(o).second);
  // Written directly, not by an operator, so no list names it and bin/new is not empty when the
  // restore gets to it.
  Write("agent/bin/new/installer.log", "log");
  EXPECT_EQ(restore().message(), "");
  EXPECT_FALSE(Exists("agent/bin/new/tool"));
  EXPECT_EQ(Read("agent/bin/new/installer.log"), "log");
}

TEST_F(RestoreTest, ServicesAreReversedLatestFirst) {
  struct Call {
    std::string name, action, statusType;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  decltype(operators::NewServiceOperator)::Override watch(
      operators::NewServiceOperator,
      [&](const store::Operation& op, const std::string&, store::PackageInstallationStatus& st) {
        calls.push_back({op.Name, op.Action, st.Type});
        // Operations built by a restore must carry neither flag, whatever the package's own
        // operation had set.
        EXPECT_FALSE(op.RestoreOnFailure || op.BaseService);
        std::unique_ptr<operators::Operator> out;
        if (op.Action == "unknown") {
          out = std::make_unique<operators::UnavailableOperator>("Service");
        } else {
          out = std::make_unique<operators::DefaultOperator>();
        }
        return out;
      });
  status_.Type = "LRP";
  // "Stop" is undone by "Start" and the reverse. "Pause" has no opposite here and reaches the
  // operator as "unknown", which the override answers with a failing operator. S3 was recorded
  // last, so it fails first, and S2 and S1 must still be reversed.
  Lists().ServiceActionList = {{"S1", "Stop"}, {"S2", "Start"}, {"S3", "Pause"}};
  Error err = restore();
  EXPECT_EQ(calls, (std::vector<Call>{
                       {"S3", "unknown", "LRP"}, {"S2", "Stop", "LRP"}, {"S1", "Start", "LRP"}}));
  EXPECT_EQ(err.message(),
            "TXRestoreError : Failed to restore S3 service and Action unknown, Error : "
            "TXNotAvailableError : Service operator is not available in this build");
  EXPECT_EQ(Lists().ServiceActionList.size(), 3u);  // a restore leaves the lists alone
}

TEST_F(RestoreTest, MissingCopyIsReportedAndTheOtherStepsStillRun) {
  Write("agent/a.txt", "A");
  Write("agent/b.txt", "B");
  Write("agent/new.txt", "N");
  ASSERT_FALSE(CreateRestorePoint("txn", base(), {"a.txt", "b.txt"}));
  Write("agent/a.txt", "changed");
  Write("agent/b.txt", "changed");
  // With its copy gone, a.txt cannot be moved back, while b.txt still can.
  std::filesystem::remove(at("agent/a.txt.BK"));
  // never-made.txt does not exist; its entry must not add an error.
  Lists().NewFileList = {Native("agent/new.txt"), Native("agent/never-made.txt")};
  Write("agent/c.txt.renamed", "C");
  Lists().RenamedFileList = {{Native("agent/c.txt"), Native("agent/c.txt.renamed")}};

  Error err = restore();
  // Only the start is compared, because the end of the text comes from the failed rename itself.
  EXPECT_TRUE(err.message().starts_with("Restore Fail: File move from " + Native("agent/a.txt.BK") +
                                        " to " + Native("agent/a.txt") + " : Error : rename "))
      << err.message();
  EXPECT_EQ(err.message().find("RESTORE Fail"), std::string::npos);
  // a.txt keeps its changed text, new.txt is gone, and b.txt.BK is gone too because a restore
  // moves copies instead of copying them.
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{
                            {"a.txt", "changed"}, {"b.txt", "B"}, {"c.txt", "C"}}));
}

TEST_F(RestoreTest, FailedDeletionOfANewFileIsReportedInItsOwnWords) {
  Write("agent/new.txt", "N");
  Lists().NewFileList = {Native("agent/new.txt")};
  // Makes the deletion fail for as long as `refuse` is in scope.
  decltype(fsutil::DeletePath)::Override refuse(
      fsutil::DeletePath, [](std::string_view, const std::string&) { return Error("busy"); });
  EXPECT_EQ(restore().message(),
            "Restore Fail: Unable to delete " + Native("agent/new.txt") + " : Error : busy");
  EXPECT_EQ(Read("agent/new.txt"), "N");
}

TEST_F(RestoreTest, EmptyRestorePointRestoresNothing) {
  Write("agent/a.txt", "A");
  EXPECT_EQ(restore().message(), "");
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"a.txt", "A"}}));
}

TEST(CombineErrorsTest, ChainsInOrderAfterWhatCameBefore) {
  EXPECT_FALSE(combineErrors({}, Error()));
  // The chain starts at "a". "b" wraps it once, the empty error is skipped, and "c" wraps the
  // result again, hence two prefixes in front. With nothing before it, as in the next check, a
  // single error keeps its plain text.
  EXPECT_EQ(combineErrors({Error("b"), Error(), Error("c")}, Error("a")).message(),
            "TXRestoreError: TXRestoreError: a \n\n b \n\n c");
  EXPECT_EQ(combineErrors({Error("b")}, Error()).message(), "b");
}

}  // namespace
}  // namespace tarvex::recovery
