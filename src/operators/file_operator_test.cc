/*
 * Runs the file operator on a temporary tree with a package folder and an agent folder, then
 * checks the returned pair, the files on disk and the restore lists. Most tests build an operation
 * with op and pass it to run, which makes a new operator each time around the shared status_.
 * Where a failure is hard to bring about on disk, a seam override supplies it. The last test
 * leaves the file operator's own work and checks which operator NewOperator picks.
 */
#include "operators/file_operator.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "config/config.h"
#include "fsutil/file_utils.h"
#include "operators/operator.h"
#include "operators/service_operator.h"
#include "operators/test_tree.h"
#include "restore_lists/restore_lists.h"

namespace tarvex::operators {
namespace {

// The digest that goes with a package file holding "hello"; the text and the digest have to change
// together.
constexpr char kHelloMd5[] = "5d41402abc4b2a76b9719d911017c592";

class FileOperatorTest : public testing::TempTree {
 protected:
  // The digest, the new name and the restore flag keep their defaults, so a test sets just those
  // its case depends on.
  store::Operation op(const std::string& action, const std::string& name,
                      const std::string& installationPath = "") {
    store::Operation o;
    o.Type = "File";
    o.Action = action;
    o.Name = name;
    o.InstallationPath = installationPath;
    return o;
  }
  // The operator copies the status when it is built, so a change to status_.Type takes effect from
  // the next run onwards.
  std::pair<bool, Error> run(const store::Operation& o) {
    FileOperator fo(o, package(), status_);
    return fo.Process("txn", base());
  }
  // A view of the live list, which keeps growing over the runs of a test until it is cleared.
  const std::vector<std::string>& newFiles() { return recovery::Lists().NewFileList; }
  const std::vector<recovery::BackupFile>& renamed() { return recovery::Lists().RenamedFileList; }

  store::PackageInstallationStatus status_;
};

TEST_F(FileOperatorTest, AddCopiesAndRecordsOnlyWhatItCreated) {
  Write("package/bin/tool.cfg", "hello");
  Write("package/old.cfg", "new bytes");
  // Longer than its replacement on purpose: a copy that did not cut the file off would leave a
  // tail of old bytes behind.
  Write("agent/bin/old.cfg", "old bytes, longer than the new ones");

  // Neither "plugins" nor "plugins/bin" exists yet, so this one add has three paths to record: two
  // folders and the file.
  auto o = op("Add", "bin/tool.cfg", "plugins");
  o.FileHash = kHelloMd5;
  auto [restore, err] = run(o);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(restore);
  EXPECT_EQ(Read("agent/plugins/bin/tool.cfg"), "hello");

  // Over an existing file: replaced exactly, nothing recorded.
  ASSERT_FALSE(run(op("Add", "old.cfg", "bin")).second);
  EXPECT_EQ(Read("agent/bin/old.cfg"), "new bytes");

  // A name ending in a separator only makes the folder, which counts as new.
  ASSERT_FALSE(run(op("Add", "logs/", "plugins")).second);
  EXPECT_TRUE(std::filesystem::is_directory(at("agent/plugins/logs")));

  // Every folder the adds made, outermost first, each before what went into it.
  EXPECT_EQ(newFiles(), (std::vector<std::string>{
                            Native("agent/plugins"), Native("agent/plugins/bin"),
                            Native("agent/plugins/bin/tool.cfg"), Native("agent/plugins/logs")}));

  // An add that fails after making its folders still records them.
  recovery::Lists().Clear();
  // The package has no such file, but without a digest the gate lets the add pass. The folders x
  // and x/y are made first, and only then does the copy fail.
  ASSERT_TRUE(run(op("Add", "x/y/missing.cfg", "plugins")).second);
  EXPECT_EQ(newFiles(),
            (std::vector<std::string>{Native("agent/plugins/x"), Native("agent/plugins/x/y")}));

  // So does one whose folder making stops half-way.
  recovery::Lists().Clear();
  decltype(fsutil::MakeDirectory)::Override halfWay(
      fsutil::MakeDirectory, [this](const std::string&) {
        // Makes just the first of the two folders and then reports failure. The add expected p and
        // p/q, finds only p on disk and records that one; "plugins" is left out because it was
        // there before.
        std::filesystem::create_directory(at("agent/plugins/p"));
        return Error("no space left on device");
      });
  ASSERT_TRUE(run(op("Add", "p/q/tool.cfg", "plugins")).second);
  EXPECT_EQ(newFiles(), (std::vector<std::string>{Native("agent/plugins/p")}));
}

TEST_F(FileOperatorTest, ChecksumGateAlwaysAsksForRestore) {
  Write("package/a.cfg", "hello");
  // Each case makes the check itself fail with an error, through a digest that does not fit, a
  // missing file or a file out of reach. A plain mismatch takes another branch and is tested
  // below.
  struct Case {
    std::string name, hash, type, want;
  } cases[] = {
      {"a.cfg", "0123", "",
       "Download | ChecksumValidationFailed | TXFileOperationChecksumError : "
       "Error while validating Checksum for operation: {Type:File"},
      {"missing.cfg", kHelloMd5, "MD5",
       "Download | ChecksumValidationFailed | TXFileOperationChecksumError : Error while "
       "validating Checksum"},
      // A digest the gate cannot check because the file lies outside the package.
      {"../outside.cfg", kHelloMd5, "MD5",
       "Download | ChecksumValidationFailed | TXFileOperationChecksumError : Error while "
       "validating Checksum"},
  };
  for (const Case& c : cases) {
    auto o = op("Add", c.name);
    o.FileHash = c.hash;
    o.FileHashType = c.type;
    auto [restore, err] = run(o);  // RestoreOnFailure is false: the gate ignores it
    EXPECT_TRUE(restore) << c.name;
    // Only the beginning is compared, since the message goes on with the whole operation and the
    // cause.
    EXPECT_TRUE(err.message().starts_with(c.want)) << err.message();
    EXPECT_FALSE(Exists("agent/" + c.name));
    EXPECT_FALSE(Exists("outside.cfg"));
  }

  // A digest service that reports a plain mismatch without an error.
  fsutil::checksum::Verdict mismatch{false, Error()};
  decltype(fsutil::ValidateChecksum)::Override gate(
      fsutil::ValidateChecksum,
      [&](const std::string&, const std::string&, const std::string&) { return mismatch; });
  auto o = op("Add", "a.cfg");
  // File and digest do match here, so the refusal can come only from the override.
  o.FileHash = kHelloMd5;
  auto [restore, err] = run(o);
  EXPECT_TRUE(restore);
  EXPECT_TRUE(
      err.message().starts_with("Download | ChecksumValidationFailed | "
                                "TXFileOperationChecksumError : Checksum invalid for file "
                                "operation: {Type:File BaseService:false Action:Add"))
      << err.message();
  // The gate comes before the action, so a refused add has made nothing that could be recorded.
  EXPECT_TRUE(newFiles().empty());
}

TEST_F(FileOperatorTest, AddWithoutDigestFailsInTheCopyWhenThePackageFileIsMissing) {
  auto o = op("Add", "missing.cfg");
  o.RestoreOnFailure = true;
  // With no digest given, the missing file passes the gate and fails in the copy. The restore
  // request therefore comes from RestoreOnFailure and not from the gate.
  auto [restore, err] = run(o);
  EXPECT_TRUE(restore);
  // The text is checked in two pieces because the paths between them depend on where the temporary
  // tree lies.
  EXPECT_TRUE(
      err.message().starts_with("TXFileOperationError : File operation failed. Error:- "
                                "FileSystem | Diskfull | Failed to copy file from "))
      << err.message();
  EXPECT_NE(
      err.message().find(" Operation: {Type:File BaseService:false Action:Add Name:missing.cfg"),
      std::string::npos);
}

TEST_F(FileOperatorTest, RemoveDeletesTreesAndAcceptsMissingPaths) {
  Write("agent/plugins/x/a.txt", "a");
  // The name is that of a folder with a file in it, so the whole tree below it has to go.
  ASSERT_FALSE(run(op("Remove", "x", "plugins")).second);
  EXPECT_FALSE(Exists("agent/plugins/x"));
  // Deleting what is not there counts as success, so a removal can be repeated.
  ASSERT_FALSE(run(op("Remove", "never-there.txt")).second);
  EXPECT_TRUE(newFiles().empty());
}

TEST_F(FileOperatorTest, RenameChecksSourceAndRecordsForRestore) {
  // A missing source without the assertion: nothing happens.
  auto quiet = op("Rename", "missing.txt");
  quiet.NewFileName = "other.txt";
  quiet.RestoreOnFailure = true;
  auto [restore, err] = run(quiet);
  EXPECT_FALSE(err);
  EXPECT_FALSE(Exists("agent/other.txt"));

  // With the assertion it is the rename's own failure.
  quiet.AssertSrcFileExist = true;
  // The source check is now skipped, and the error has to come from the rename on disk, hence the
  // "rename " right after the prefix.
  std::tie(restore, err) = run(quiet);
  EXPECT_TRUE(restore);
  EXPECT_NE(err.message().find("Error:- rename "), std::string::npos) << err.message();

  Write("agent/bin/a.dll", "A");
  auto o = op("Rename", "a.dll", "bin");
  o.NewFileName = "a.dll.old";
  ASSERT_FALSE(run(o).second);  // not recorded: no restore asked for
  // Starts from the name the first rename produced. Both renames succeed, but only this one has
  // RestoreOnFailure set, so the list must hold exactly one pair.
  o.Name = "a.dll.old";
  o.NewFileName = "b.dll";
  o.RestoreOnFailure = true;
  ASSERT_FALSE(run(o).second);
  EXPECT_EQ(Read("agent/bin/b.dll"), "A");
  EXPECT_EQ(renamed(), (std::vector<recovery::BackupFile>{
                           {Native("agent/bin/a.dll.old"), Native("agent/bin/b.dll")}}));
}

TEST_F(FileOperatorTest, VendorPackagesRestoreOnlyWhenConfigured) {
  // For this package type RestoreOnFailure alone is not enough; the configuration has to agree as
  // well.
  status_.Type = "package-vendor";
  Write("agent/a.txt", "A");
  auto failing = op("Add", "missing.cfg");
  failing.RestoreOnFailure = true;
  auto ren = op("Rename", "a.txt");
  ren.NewFileName = "b.txt";
  ren.RestoreOnFailure = true;

  EXPECT_FALSE(run(failing).first);  // ConsiderRestoreOnFailure defaults to false
  // The rename itself is carried out, and only its entry in the restore list is held back.
  ASSERT_FALSE(run(ren).second);
  EXPECT_TRUE(renamed().empty());

  config::Config c;
  c.ConsiderRestoreOnFailure = true;
  config::SetForTesting(c);
  EXPECT_TRUE(run(failing).first);
  // The first rename has already moved a.txt to b.txt, so the second has to start from there.
  ren.Name = "b.txt";
  ren.NewFileName = "c.txt";
  ASSERT_FALSE(run(ren).second);
  EXPECT_EQ(renamed().size(), 1u);
}

TEST_F(FileOperatorTest, ActionsAreMatchedExactly) {
  for (const char* action : {"add", "EXECUTE", "Copy", ""}) {
    // The file need not exist: an unknown action is refused before a path is worked out.
    auto o = op(action, "a.txt");
    o.RestoreOnFailure = true;
    auto [restore, err] = run(o);
    EXPECT_TRUE(restore);
    // The whole text can be compared here, because this failure contains neither a stack nor a
    // path of the temporary tree.
    EXPECT_EQ(err.message(),
              Format("TXFileOperationError : File operation failed. Error:- Internal | Operational "
                     "| TXFileOperationError : Unsupported action : %s for File Operation "
                     "Operation: %+v",
                     action, o));
  }
  // An action this build lacks fails and restores, even when the operation does not ask to.
  decltype(ExecuteFile)::Override lacking(
      ExecuteFile, [](const std::string&, const std::string&, const store::Operation&,
                      const std::string&, const store::PackageInstallationStatus&,
                      store::InstallVariables&) { return NotAvailable("Execute action"); });
  // RestoreOnFailure is left unset, so only the not-available code of the error can be what asks
  // for the restore.
  auto [restore, err] = run(op("Execute", "setup.exe"));
  EXPECT_TRUE(restore);
  EXPECT_NE(err.message().find("Error:- TXNotAvailableError : Execute action is not available"),
            std::string::npos)
      << err.message();
}

TEST_F(FileOperatorTest, PathsLeavingTheirRootOrNamingTheAgentTreeAreOperationErrors) {
  Write("package/a.cfg", "hello");
  Write("outside.txt", "keep");
  constexpr char kOutside[] = "Error:- TXPathOutsideBaseError : path ";
  constexpr char kIsBase[] = "Error:- TXPathIsBaseError : path ";
  // The base folder is spelled in several ways: "x/.." below "." and ".." below "bin" both come
  // back to the agent tree itself once the dots are worked out.
  struct Case {
    std::string action, name, installationPath, newName;
    const char* want;
  } cases[] = {
      {"Add", "../outside.txt", "", "", kOutside},        // package file outside the package
      {"Add", "a.cfg", "../..", "", kOutside},            // target outside the agent tree
      {"Remove", "outside.txt", "..", "", kOutside},      // would delete beside the agent tree
      {"Rename", "a.txt", "", "../moved.txt", kOutside},  // target outside
      // The agent tree itself is never deleted, moved or replaced, however it is spelled.
      {"Remove", "", "", "", kIsBase},
      {"Remove", ".", "", "", kIsBase},
      {"Remove", "..", "bin", "", kIsBase},
      {"Remove", "x/..", ".", "", kIsBase},
      {"Rename", "", "", "moved", kIsBase},
      {"Rename", "a.txt", "bin", "..", kIsBase},
      {"Add", "", "", "", kIsBase},
      {"Add", "./", "", "", kIsBase},
  };
  Write("agent/a.txt", "A");
  // Taken after the last Write, so it holds the state that every refused case has to leave behind.
  const auto tree = Snapshot();
  for (const Case& c : cases) {
    auto o = op(c.action, c.name, c.installationPath);
    o.NewFileName = c.newName;
    // Needed for renaming a.txt in "bin", where no such file exists: without the assertion the
    // rename would end early as a success and never look at the new name "..".
    o.AssertSrcFileExist = true;
    // Only a.cfg gets a digest, and it is the right one. With a digest, "../outside.txt" would be
    // stopped by the gate, whose message has "Error : " in place of the "Error:- " expected here.
    o.FileHash = c.action == "Add" && c.name.ends_with(".cfg") ? kHelloMd5 : "";
    o.RestoreOnFailure = true;
    auto [restore, err] = run(o);
    EXPECT_TRUE(restore) << c.action;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
  EXPECT_EQ(Read("outside.txt"), "keep");
  EXPECT_EQ(Snapshot(), tree);
  EXPECT_FALSE(Exists("moved.txt"));
  EXPECT_TRUE(newFiles().empty());
  EXPECT_TRUE(renamed().empty());
}

TEST_F(FileOperatorTest, FaultInAnActionBecomesItsError) {
  // The lambda names its return type because its body only throws, from which the compiler would
  // deduce void.
  decltype(AddFile)::Override boom(
      AddFile,
      [](const std::string&, const std::string&, const store::Operation&,
         const std::string&) -> AddOutcome { throw std::runtime_error("disk on fire"); });
  // No package file is written and no digest is set, so the gate lets the add through to the
  // override.
  auto o = op("Add", "a.cfg");
  o.RestoreOnFailure = true;
  auto [restore, err] = run(o);
  EXPECT_TRUE(restore);  // wrapped like any action error, so the usual restore rule applies
  EXPECT_TRUE(err.message().starts_with(
      "TXFileOperationError : File operation failed. Error:- Error : disk on fire, StackTrace : "))
      << err.message();
  // The stack begins where the fault was caught and names its source file.
  EXPECT_NE(err.message().find("StackTrace : \t\t"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("src/operators/file_operator.cc:"), std::string::npos)
      << err.message();
  // The exception left no outcome to record.
  EXPECT_TRUE(newFiles().empty());
}

TEST_F(FileOperatorTest, FactoryRoutesByTypeAndManifestVersion) {
  std::vector<std::string> made;
  auto recordAs = [&](const std::string& kind) {
    // `kind` is captured by value because the string passed to recordAs is a temporary that is
    // gone before the factory is called.
    return [&made, kind](const store::Operation&, const std::string&,
                         store::PackageInstallationStatus&) -> std::unique_ptr<Operator> {
      made.push_back(kind);
      return std::make_unique<DefaultOperator>();
    };
  };
  decltype(NewConfigOperator)::Override merge(NewConfigOperator, recordAs("merge"));
  decltype(NewJsonPatchOperator)::Override patch(NewJsonPatchOperator, recordAs("patch"));
  store::Operation o;
  (void)NewOperator("2.0", "Configuration", o, package(), status_);
  (void)NewOperator("1.0", "Configuration", o, package(), status_);
  (void)NewOperator("", "Configuration", o, package(), status_);
  (void)NewOperator("2.0", "configuration", o, package(), status_);
  // Four calls but three entries: "2.0" leads to the patch operator, "1.0" and an empty version to
  // the merge operator, and the lower-case "configuration" to neither.
  EXPECT_EQ(made, (std::vector<std::string>{"patch", "merge", "merge"}));

  EXPECT_NE(dynamic_cast<FileOperator*>(NewOperator("1.0", "File", o, package(), status_).get()),
            nullptr);
  // Types that match nothing, a lower-case "file" included, get the default operator, which
  // reports success without a restore request.
  for (const char* type : {"Registry", "file", ""}) {
    auto op = NewOperator("1.0", type, o, package(), status_);
    EXPECT_NE(dynamic_cast<DefaultOperator*>(op.get()), nullptr) << type;
    auto [restore, err] = op->Process("txn", base());
    EXPECT_FALSE(restore || err);
  }
  EXPECT_NE(
      dynamic_cast<ServiceOperator*>(NewOperator("1.0", "Service", o, package(), status_).get()),
      nullptr);
  auto [unRestore, unErr] =
      UnavailableOperator("Service").Process("t", base());  // what a build without one makes
  EXPECT_TRUE(unRestore);
  EXPECT_EQ(unErr.message(),
            "TXNotAvailableError : Service operator is not available in this build");
}

}  // namespace
}  // namespace tarvex::operators
