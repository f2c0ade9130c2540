#include "recovery/restore_point.h"

#include <gtest/gtest.h>

#include "fsutil/file_utils.h"
#include "fsutil/test_support.h"
#include "operators/test_tree.h"
#include "restore_lists/restore_lists.h"

namespace tarvex::recovery {
namespace {

using Records = std::vector<BackupFile>;

class RestorePointTest : public testing::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    ResetRunCopies();
  }
  std::string agent(const std::string& rel) const { return Native("agent/" + rel); }
  const Records& backups() const { return Lists().BackupFileList; }
};

TEST_F(RestorePointTest, CopiesFolderFilesInNameOrderWithTheSuffix) {
  // Made in reverse name order, so that a listing in the order of making shows up.
  Write("agent/config/sub/c.json", "C");
  Write("agent/config/b.json", "B");
  Write("agent/config/a.json", "A");
  Write("agent/plugin.dll", "P");

  ASSERT_FALSE(
      CreateRestorePoint("txn", base(), {"config", "missing.json", "plugin.dll"}, ".2.0.1.BK"));
  EXPECT_EQ(backups(), (Records{
                           {agent("config/a.json"), agent("config/a.json.2.0.1.BK")},
                           {agent("config/b.json"), agent("config/b.json.2.0.1.BK")},
                           {agent("config/sub/c.json"), agent("config/sub/c.json.2.0.1.BK")},
                           {agent("plugin.dll"), agent("plugin.dll.2.0.1.BK")},
                       }));
  EXPECT_EQ(Read("agent/config/sub/c.json.2.0.1.BK"), "C");
  EXPECT_EQ(Read("agent/plugin.dll.2.0.1.BK"), "P");
}

TEST_F(RestorePointTest, CopiesFromAnEarlierAttemptArePickedUpNotRefreshed) {
  // The earlier attempt copied a.json, then changed it, then stopped.
  Write("agent/config/a.json", "changed by the earlier attempt");
  Write("agent/config/a.json.BK", "original");

  // Named directly or through its folder, the existing copy is left as it is and recorded once,
  // so that a restore brings back the original and the end of the package removes the copy.
  ASSERT_FALSE(CreateRestorePoint("txn", base(), {"config/a.json", "config/a.json"}));
  EXPECT_EQ(backups(), (Records{{agent("config/a.json"), agent("config/a.json.BK")}}));
  EXPECT_EQ(Read("agent/config/a.json.BK"), "original");

  Lists().Clear();
  ResetRunCopies();  // as a later run finds it
  ASSERT_FALSE(CreateRestorePoint("txn", base(), {"config"}));
  EXPECT_EQ(backups(), (Records{{agent("config/a.json"), agent("config/a.json.BK")}}));
  EXPECT_EQ(Read("agent/config/a.json.BK"), "original");
}

// A copy an earlier package of this run made or took over (and kept, having failed without a
// restore) holds the state from before that package: taken over by a later package, its restore
// would revert the earlier package's kept change. Named directly or through its folder, the later
// package copies the file afresh instead, so its own restore brings back what it found.
TEST_F(RestorePointTest, CopiesOfThisRunAreNotTakenOverByALaterPackage) {
  Write("agent/config/a.json", "original");
  Write("agent/config/b.json", "changed by the earlier attempt");
  Write("agent/config/b.json.BK", "original b");
  ASSERT_FALSE(CreateRestorePoint("txn", base(), {"config/a.json", "config/b.json"}));
  ASSERT_EQ(backups().size(), 2u);
  Write("agent/config/a.json", "kept change of the first package");
  Write("agent/config/b.json", "kept change to b");

  for (const std::vector<std::string>& entries :
       {std::vector<std::string>{"config/a.json", "config/b.json"},
        std::vector<std::string>{"config"}}) {
    Lists().Clear();
    ASSERT_FALSE(CreateRestorePoint("txn", base(), entries));
    EXPECT_EQ(backups(), (Records{{agent("config/a.json"), agent("config/a.json.BK")},
                                  {agent("config/b.json"), agent("config/b.json.BK")}}))
        << entries.front();
    EXPECT_EQ(Read("agent/config/a.json.BK"), "kept change of the first package");
    EXPECT_EQ(Read("agent/config/b.json.BK"), "kept change to b");
  }
}

TEST_F(RestorePointTest, SameFileTwiceIsCopiedOnce) {
  Write("agent/a.txt", "A");
  ASSERT_FALSE(CreateRestorePoint("txn", base(), {"a.txt", "./a.txt", "a.txt"}));
  EXPECT_EQ(backups(), (Records{{agent("a.txt"), agent("a.txt.BK")}}));
}

// The first failure ends the backup, wherever it happens: a restore could not bring back what
// was not copied, so the package must not run.
TEST_F(RestorePointTest, FirstFailureEndsTheBackupAndKeepsWhatWasRecorded) {
  Write("agent/a.txt", "A");
  Write("agent/b.txt", "B");
  Write("agent/c.txt", "C");
  Write("agent/dir/a.txt", "A");
  Write("agent/dir/b.txt", "B");
  Write("agent/dir/c.txt", "C");
  decltype(fsutil::CopyFile)::Override failB(
      fsutil::CopyFile,
      [real = fsutil::CopyFile](std::string_view txn, const std::string& from,
                                const std::string& to) -> Error {
        if (from.ends_with("b.txt")) return Error("disk full");
        return real(txn, from, to);
      });
  auto copyFailed = [&](const std::string& rel) {
    return "TXCopyBackupFileError: failed File copy from " + agent(rel) + " to " +
           agent(rel + ".BK") + "; error disk full";
  };
  struct Case {
    std::vector<std::string> entries;
    std::string want;  // the error's start
    Records recorded;
    std::string notCopied;
  } cases[] = {
      {{"a.txt", "b.txt", "c.txt"},
       copyFailed("b.txt"),
       {{agent("a.txt"), agent("a.txt.BK")}},
       "agent/c.txt.BK"},
      // Inside a folder entry: the files after the failing one are not copied either.
      {{"dir", "c.txt"},
       copyFailed("dir/b.txt"),
       {{agent("dir/a.txt"), agent("dir/a.txt.BK")}},
       "agent/dir/c.txt.BK"},
      // A refused entry is not overwritten by a later one that succeeds.
      {{"../secret.txt", "a.txt"},
       "TXPathOutsideBaseError : path ../secret.txt",
       {},
       "agent/a.txt.BK"},
  };
  for (const Case& c : cases) {
    Lists().Clear();
    for (const char* rel : {"a.txt.BK", "dir/a.txt.BK"})
      std::filesystem::remove(at("agent/" + std::string(rel)));
    Error err = CreateRestorePoint("txn", base(), c.entries);
    EXPECT_TRUE(err.message().starts_with(c.want)) << err.message();
    EXPECT_EQ(backups(), c.recorded) << c.want;
    EXPECT_FALSE(Exists(c.notCopied)) << c.notCopied;
  }
}

TEST_F(RestorePointTest, EntriesOutsideTheTreeAndOddKindsFail) {
  Write("secret.txt", "S");
  Error err = CreateRestorePoint("txn", base(), {"../secret.txt"});
  EXPECT_TRUE(err.message().starts_with("TXPathOutsideBaseError : path ../secret.txt"))
      << err.message();
  EXPECT_FALSE(Exists("secret.txt.BK"));
}

TEST_F(RestorePointTest, ALinkIsRefusedNotFollowed) {
  Write("secret.txt", "S");
  if (std::string why = fsutil::testsupport::MakeLink(at("secret.txt"), at("agent/link.txt"));
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  Error err = CreateRestorePoint("txn", base(), {"link.txt"});
  EXPECT_EQ(err.message(),
            "Internal | Operational | TXBackupError: Unable to perform backup "
            "opration on " +
                agent("link.txt") + " : Error : <nil>");
  EXPECT_FALSE(Exists("secret.txt.BK"));
}

// A folder's walk takes each entry's kind from the listing: a link met there is refused like one
// named directly, after the files before it were copied, and never followed.
TEST_F(RestorePointTest, ALinkInsideAFolderIsRefusedNotFollowed) {
  Write("secret.txt", "S");
  Write("agent/config/a.json", "A");
  if (std::string why =
          fsutil::testsupport::MakeLink(at("secret.txt"), at("agent/config/b-link.json"));
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  Error err = CreateRestorePoint("txn", base(), {"config"});
  EXPECT_EQ(err.message(),
            "Internal | Operational | TXBackupError: Unable to perform backup "
            "opration on " +
                agent("config/b-link.json") + " : Error : <nil>");
  EXPECT_EQ(backups(), (Records{{agent("config/a.json"), agent("config/a.json.BK")}}));
  EXPECT_FALSE(Exists("secret.txt.BK"));
  EXPECT_FALSE(Exists("agent/config/b-link.json.BK"));
}

TEST_F(RestorePointTest, DeleteTriesEveryCopyAndChainsFailures) {
  Write("agent/a.txt", "A");
  Write("agent/b.txt", "B");
  Write("agent/c.txt", "C");
  ASSERT_FALSE(CreateRestorePoint("txn", base(), {"a.txt", "b.txt", "c.txt"}, ".9.BK"));
  std::filesystem::remove(at("agent/b.txt.9.BK"));  // a missing copy counts as deleted
  ASSERT_FALSE(DeleteRestorePoint("txn", {}));
  EXPECT_EQ(Snapshot(),
            (std::map<std::string, std::string>{{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", "C"}}));

  decltype(fsutil::DeletePath)::Override refuse(fsutil::DeletePath, [](std::string_view,
                                                                       const std::string& path) {
    return path.ends_with("b.txt.9.BK") ? Error() : Error("busy " + path.substr(path.size() - 10));
  });
  Error err = DeleteRestorePoint("txn", {});
  EXPECT_EQ(err.message(),
            "TXDestroyRestorePointError : busy a.txt.9.BK \n\n Unable to destroy "
            "restore point for {" +
                agent("c.txt") + " " + agent("c.txt.9.BK") + "} : Error : busy c.txt.9.BK");
}

}  // namespace
}  // namespace tarvex::recovery
