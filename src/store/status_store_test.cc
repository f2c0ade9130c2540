/*
 * Runs the status store against a staged agent folder and its database, and checks returned
 * records, stored values, recorded sleeps, exact JSON text and log lines. The fixture points the
 * logger at a file in that folder, clears state that outlives a single test and enters the
 * program's folder, from which the relative database path resolves. Failures are provoked by
 * dropping, renaming or altering tables, or with unsuitable paths. An Error converts to true when
 * it holds a failure and a Result when it holds a value, so ASSERT_FALSE on the one and
 * ASSERT_TRUE on the other both expect success.
 */
#include "store/status_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "fsutil/test_support.h"
#include "log/log.h"
#include "platform/signals.h"
#include "testing/agent_core.h"
#include "testing/fake_clock.h"

namespace tarvex::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::AgentRoot;
using testing::StagedPackage;

// Binary mode hands over line breaks unchanged, which the exact comparisons of written files need.
// A file that cannot be opened reads as an empty string, so polling the log before it exists does
// no harm.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A staged agent root entered from the program's folder, a fake clock and a log file to read.
class StatusStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    log::Config c;
    c.FileName = (root_.root() / "test.log").string();
    auto [logger, err] = log::Update(c);
    ASSERT_FALSE(err) << err.message();
    // The core file mark and the configuration belong to the process, not to the fixture. Without
    // these two resets a mark set by one test would make MarkInProgressIfCoreFile return early in
    // the next.
    ResetCoreFileMarkForTesting();
    config::ResetForTesting();
  }
  // Runs before the members are destroyed, so the logger is reset while the folder holding its
  // file still exists.
  void TearDown() override { log::ResetForTesting(); }

  std::string logText() const { return readFile(root_.root() / "test.log"); }

  // The assertion inside leaves only this helper when it fails; the calling test is marked as
  // failed but runs on.
  void stage(std::vector<PackageInstallationStatus> packages, std::string version = "1.2.3") {
    InstallationStatus inst;
    inst.Version = std::move(version);
    inst.TransactionID = "txn";
    ASSERT_FALSE(root_.db().StageInstallation(inst, std::move(packages)));
  }

  testing::FakeClock clock_;
  AgentRoot root_;
  // Declared after root_ because it is built from root_.programDir(); being destroyed first, it
  // also gives up the working folder before root_ is torn down.
  testing::ScopedWorkingDir cwd_{root_.programDir()};
};

TEST_F(StatusStoreTest, PendingInstallationIsTheHighestVersion) {
  // With dots removed, "1.2.10" reads as 1210 and beats "1.10.2" at 1102. "2.0" and "20" are both
  // 20, so the first row wins. "a.b" counts as 0 and gives way to "1.0", which is 10, and two
  // unreadable versions leave nothing chosen.
  struct Case {
    std::vector<std::string> versions;  // in table order, all pending
    std::string chosen;
  } cases[] = {
      {{}, ""},
      {{"1.2.3"}, "1.2.3"},
      {{"x.y"}, "x.y"},  // a single one is returned as it is
      {{"1.2.10", "1.10.2"}, "1.2.10"},
      {{"2.0", "20"}, "2.0"},
      {{"a.b", "1.0"}, "1.0"},
      {{"a.b", "c.d"}, ""},
      {{"1.0", "0.9", "1.1"}, "1.1"},
  };
  for (const auto& c : cases) {
    // Rows left from the previous case would take part in the choice, so each case starts with an
    // empty table.
    ASSERT_FALSE(root_.db().Exec("DELETE FROM installation_statuses"));
    for (const auto& v : c.versions) {
      InstallationStatus row;
      row.Version = v;
      row.Status = "INPROGRESS";
      ASSERT_FALSE(root_.db().Insert(row));
    }
    // A finished installation that must be ignored: without the status filter it would be the
    // result of the case with no pending versions.
    InstallationStatus done;
    done.Version = "9.9.9";
    done.Status = "INSTALL_SUCCESS";
    ASSERT_FALSE(root_.db().Insert(done));
    Result<InstallationStatus> got = GetInstallationStatus();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Version, c.chosen) << ::testing::PrintToString(c.versions);
  }
  std::string log = logText();
  // The log has gathered the entries of every case by now. The function name stands where other
  // entries have a transaction ID, and the message quotes "ab", which is "a.b" without its dot.
  EXPECT_NE(log.find(" handleMoreThenOneActiveManifest "), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR  parsing \"ab\": invalid syntax Manifest Version is not number. "
                     "Versio : a.b : Error : parsing \"ab\": invalid syntax\n"),
            std::string::npos)
      << log;
}

TEST_F(StatusStoreTest, ReadFailuresCarryTheirCause) {
  ASSERT_FALSE(root_.db().Exec("DROP TABLE installation_statuses"));
  Result<InstallationStatus> got = GetInstallationStatus();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Could not get packages to install. Err: no such table: installation_statuses");

  // The package query adds the code TXReadRecordsError in front of the same sentence, which tells
  // its failure from that of the installation query above.
  ASSERT_FALSE(root_.db().Exec("DROP TABLE package_installation_statuses"));
  Result<PackageRecords> packages = GetPackagesToInstall("1.2.3", "txn");
  ASSERT_FALSE(packages);
  EXPECT_EQ(packages.error().message(),
            "TXReadRecordsError : Could not get packages to install. Err: no such table: "
            "package_installation_statuses");

  fs::create_directories(root_.programDir() / "sub");
  testing::ScopedWorkingDir elsewhere(root_.programDir() / "sub");  // no "../db" from there
  got = GetInstallationStatus();
  ASSERT_FALSE(got);
  // rfind with position 0 matches only at the start, so this is a prefix check; the text after
  // "with error : " is left open.
  EXPECT_EQ(got.error().message().rfind("Connection to sqlite failed : failed to initilaize "
                                        "database connection for config : "
                                        "{DBName:../db/agent_packages_status.db} with error : ",
                                        0),
            0u)
      << got.error().message();
}

TEST_F(StatusStoreTest, PackageQueriesFilterByStatusAndOperation) {
  auto pkg = [](const char* name, const char* status, const char* operation) {
    PackageInstallationStatus p = StagedPackage("1.2.3", name);
    p.Status = status;
    p.Operation = operation;
    return p;
  };
  // One row for each reason to be kept or dropped. The order matters too, since the expected lists
  // below follow the order of insertion.
  stage({pkg("download-only", "DOWNLOAD_SUCCESS", "Download"),
         pkg("failed-before", "INSTALL_FAILURE", ""), pkg("installed", "INSTALL_SUCCESS", ""),
         pkg("fresh", "DOWNLOAD_SUCCESS", ""), pkg("restore", "RESTORE_FAILURE", "uninstall"),
         pkg("invalid", "INVALID", ""), pkg("cut-short", "FAILURE", "")});
  // A row of another version, which must be missing from all three results.
  PackageInstallationStatus other = StagedPackage("2.0.0", "other-version");
  ASSERT_FALSE(root_.db().Insert(other));

  auto names = [](const Result<PackageRecords>& r) {
    std::vector<std::string> out;
    for (const auto& p : r.value()) out.push_back(p.Name);
    return out;
  };
  Result<PackageRecords> toInstall = GetPackagesToInstall("1.2.3", "txn");
  ASSERT_TRUE(toInstall) << toInstall.error().message();
  // "download-only" is dropped for its operation although its status matches; "installed" and
  // "invalid" are dropped for their status.
  EXPECT_EQ(names(toInstall),
            (std::vector<std::string>{"failed-before", "fresh", "restore", "cut-short"}));
  Result<PackageRecords> all = GetAllPackages("1.2.3", "txn");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(names(all), (std::vector<std::string>{"download-only", "failed-before", "installed",
                                                  "fresh", "restore", "invalid", "cut-short"}));
  Result<PackageRecords> profiles = GetProfilePackages("1.2.3", "txn");
  ASSERT_TRUE(profiles) << profiles.error().message();
  // The same "download-only" row is returned here, because the profile query filters on status
  // alone.
  EXPECT_EQ(names(profiles), (std::vector<std::string>{"download-only", "installed", "fresh"}));
}

// A success after a failure must not leave the failure's details beside it; the installer log is
// written as the record carries it, an empty one included.
TEST_F(StatusStoreTest, PackageStatusSuccessClearsEarlierFailureDetails) {
  // The stored row begins with an installer log, while the record used for the update below has
  // none. That makes the empty log checked later proof of an overwrite and not just of a field
  // that was never filled.
  PackageInstallationStatus staged = StagedPackage("1.2.3", "a");
  staged.InstallerLogs = "log of an earlier attempt";
  stage({staged});
  PackageInstallationStatus record = StagedPackage("1.2.3", "a");
  ASSERT_FALSE(UpdatePackageStatus("txn", record, "FileSystem | Diskfull | TXCopyError : full",
                                   "INSTALL_FAILURE"));
  Result<PackageInstallationStatus> row = root_.db().Package("1.2.3", "a");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Status, "INSTALL_FAILURE");
  // Both codes are derived by the update from the failure text and the status; the record passed
  // in did not carry them. The text itself is kept whole as the stack trace.
  EXPECT_EQ(row->ErrorCode, "Err_Tarvex_Internal");
  EXPECT_EQ(row->SubErrorCode, "Err_Tarvex_InstallFailure");
  EXPECT_EQ(row->StackTrace, "FileSystem | Diskfull | TXCopyError : full");
  EXPECT_EQ(row->InstallerLogs, "");
  // Reads the raw cell to check the time in its stored text form, including the UTC offset; the
  // expected value is the fake clock's time.
  Result<SqlValue> stamp =
      root_.db().Cell("package_installation_statuses", "timestamp_utc", "name = ?", {"a"});
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->bytes, "2024-05-06 07:08:09+00:00");

  // The same record again with an empty failure text: the three error fields must come back empty
  // although an update normally skips empty fields.
  ASSERT_FALSE(UpdatePackageStatus("txn", record, "", "INSTALL_SUCCESS"));
  row = root_.db().Package("1.2.3", "a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "INSTALL_SUCCESS");
  EXPECT_EQ(row->ErrorCode, "");
  EXPECT_EQ(row->SubErrorCode, "");
  EXPECT_EQ(row->StackTrace, "");
}

TEST_F(StatusStoreTest, PackageStatusFailureIsLoggedAndReturned) {
  stage({});
  // No package is staged, yet the update still fails: SQLite rejects a statement that names a
  // missing column before it looks at any row.
  ASSERT_FALSE(root_.db().Exec("ALTER TABLE package_installation_statuses DROP COLUMN status"));
  Error e = UpdatePackageStatus("txn", StagedPackage("1.2.3", "a"), "boom", "FAILURE");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "no such column: status");
  // "boom" appears twice because the failure text is both the code of the log entry and the start
  // of its message.
  EXPECT_NE(logText().find("boom boom : Package status update failed. no such column: status"),
            std::string::npos)
      << logText();
}

TEST_F(StatusStoreTest, CoreFileMarkIsWrittenOncePerRun) {
  stage({});
  Operation plain;
  plain.Name = "bin/tool.exe";
  ASSERT_FALSE(MarkInProgressIfCoreFile("txn", plain));
  // value_or(-1) keeps a status that could not be read apart from a genuine 0.
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 0);

  Operation core;
  core.Name = "config/platform_agent_core_cfg.json";
  ASSERT_FALSE(MarkInProgressIfCoreFile("txn", core));
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 2);
  EXPECT_NE(logText().find("Updating status in sqlite -> Inprogress"), std::string::npos);

  // Sets the row back behind the store's back. If the next call wrote again the value would become
  // 2, so finding 0 afterwards shows that the flag stopped it before the database.
  ASSERT_FALSE(root_.db().Exec("UPDATE tarvex_statuses SET in_progress = 0"));
  Operation byPath;
  byPath.InstallationPath = "agentcore/x.dll";
  ASSERT_FALSE(MarkInProgressIfCoreFile("txn", byPath));
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 0);
}

TEST_F(StatusStoreTest, CoreFileMarkFailureLeavesTheMarkToTheNextOperation) {
  stage({});
  // Renaming and not dropping keeps the status row, so the second half of the test can bring it
  // back and see it updated.
  ASSERT_FALSE(root_.db().Exec("ALTER TABLE tarvex_statuses RENAME TO kept"));
  Operation core;
  core.InstallationPath = "agentcore/platform-agent-core.exe";
  Error e = MarkInProgressIfCoreFile("txn", core);
  ASSERT_TRUE(e);
  // The error gathers one prefix at each level: the outer code comes from
  // MarkInProgressIfCoreFile, the inner one from updateStatus, and SQLite's own text stands last.
  EXPECT_EQ(e.message(),
            "TXProcessIfCoreFileUpdateError : TXUpdateStatusSetError : Could not update packages "
            "status. Err: no such table: tarvex_statuses");

  ASSERT_FALSE(root_.db().Exec("ALTER TABLE kept RENAME TO tarvex_statuses"));
  // The identical operation reaches the database this time only because the failed attempt left
  // the flag unset.
  ASSERT_FALSE(MarkInProgressIfCoreFile("txn", core));
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 2);
}

TEST_F(StatusStoreTest, CoreFilesComeFromTheConfiguration) {
  stage({});
  config::Config c;
  // With an empty list there is nothing to compare with, so no name can match and the row stays at
  // 0. The next SetUp discards this configuration.
  c.CoreFileList = {};
  config::SetForTesting(c);
  Operation core;
  core.Name = "platform_agent_core_cfg.json";
  ASSERT_FALSE(MarkInProgressIfCoreFile("txn", core));
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 0);
}

TEST_F(StatusStoreTest, CompletionIsTriedTwiceTwoSecondsApart) {
  stage({});
  MarkComplete("txn");
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 1);
  // A first success returns before the pause. The empty list matters for the next check too, as
  // the sleeps compared there are all those recorded since the test began.
  EXPECT_TRUE(clock_.Sleeps().empty());

  // From here every update fails, and MarkComplete has to come back by itself after 44 s in total,
  // which pass on the fake clock only.
  ASSERT_FALSE(root_.db().Exec("DROP TABLE tarvex_statuses"));
  MarkComplete("txn");
  // Each attempt retries its update after 7 and 14 s; the second attempt follows after 2 s.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{
                                 seconds(7), seconds(14), seconds(2), seconds(7), seconds(14)}));
  EXPECT_NE(logText().find("TXMarkTXCompleteError TXMarkTXCompleteError : Unable to mark tarvex "
                           "complete, Error: TXUpdateStatusSetError : Could not update packages "
                           "status. Err: no such table: tarvex_statuses"),
            std::string::npos)
      << logText();
}

TEST_F(StatusStoreTest, SignalsAreLoggedAndDoNotEndTheProcess) {
  // The thread started here is detached and has no means of being stopped, so it can outlive this
  // test and stay waiting for signals while others run.
  StartIgnoreSignals("txn-signals");
  const std::pair<int, std::string> cases[] = {
      {platform::kSignalHangUp, "hangup"},
      {platform::kSignalInterrupt, "interrupt"},
      {platform::kSignalQuit, "quit"},
      {platform::kSignalTerminate, "terminated"},
  };
  for (const auto& [signal, name] : cases) {
    // The first signal is raised right after the start, without waiting for the thread. That
    // relies on StartIgnoreSignals having caught the signals before it returns; otherwise the test
    // process itself would end.
    ASSERT_FALSE(platform::RaiseSignal(signal));
    std::string line = "Received " + name + ". Ignore since installation in progress";
    // Wait for the background task to take the signal (a readiness poll, not a timed wait).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The limit uses the real steady clock, because the background thread runs in real time
    // whatever the fake clock says.
    while (logText().find(line) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop also ends when the ten seconds run out, so the line is looked for once more to turn
    // a timeout into a failure.
    EXPECT_NE(logText().find(line), std::string::npos) << name;
  }
}

TEST_F(StatusStoreTest, JsonFilesAreWrittenSortedTabIndentedAndEscaped) {
  fs::path file = root_.root() / "config" / "cfg.json";
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is on disk before it
  // is parsed.
  std::ofstream(file) << R"({"z": 1, "a": {"y": "<&>", "b": [1.5, 2e21, true, null]}, "m": {}})"
                         " trailing text is not read";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  nlohmann::json map = nlohmann::json::object();
  // The path takes a detour through ".." to exercise the cleaning step.
  ASSERT_FALSE(ParseJSONFile((file.parent_path() / ".." / "config" / "cfg.json").string(), map));
  ASSERT_FALSE(WriteJSONFile(file.string(), map));
  EXPECT_EQ(readFile(file),
            "{\n\t\"a\": {\n\t\t\"b\": [\n\t\t\t1.5,\n\t\t\t2e+21,\n\t\t\ttrue,\n\t\t\tnull\n\t\t],"
            "\n\t\t\"y\": \"\\u003c\\u0026\\u003e\"\n\t},\n\t\"m\": {},\n\t\"z\": 1\n}\n");
  // The permissions were narrowed to 0600 beforehand so that they differ from the 0666 requested
  // for new files; keeping them shows that the old file's bits were carried over.
  EXPECT_EQ(fsutil::testsupport::KeptPerms(file.string()), fsutil::testsupport::KeptBits(0600));
  // Only the file itself is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // A read-only file is replaced as well, and stays read-only.
  fs::permissions(file, fs::perms::owner_read);
  ASSERT_FALSE(WriteJSONFile(file.string(), nlohmann::json{{"r", 1}}));
  EXPECT_EQ(readFile(file), "{\n\t\"r\": 1\n}\n");
  EXPECT_EQ(fsutil::testsupport::KeptPerms(file.string()), fsutil::testsupport::KeptBits(0400));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  // A new file is created.
  ASSERT_FALSE(WriteJSONFile((root_.root() / "new.json").string(), nlohmann::json::object()));
  EXPECT_EQ(readFile(root_.root() / "new.json"), "{}\n");
}

TEST_F(StatusStoreTest, JsonFilesAreWrittenThroughALink) {
  fs::path file = root_.root() / "config" / "cfg.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{}";
  fs::path link = root_.root() / "link.json";
  // A non-empty string is the reason why no link could be made here, and the test is then skipped
  // instead of failing.
  if (std::string why = fsutil::testsupport::MakeLink(file, link); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_FALSE(WriteJSONFile(link.string(), nlohmann::json{{"k", "v"}}));
  // If the write replaced the path it was given, the link would turn into an ordinary file and its
  // target would still hold "{}".
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(file), "{\n\t\"k\": \"v\"\n}\n");
}

TEST_F(StatusStoreTest, AFailedWriteLeavesNothingBehind) {
  // The path names a folder that is not empty, so the final rename fails.
  fs::path dir = root_.root() / "taken";
  fs::create_directories(dir / "inside");
  // An Error that is true means failure, so this line expects the write to be refused.
  ASSERT_TRUE(WriteJSONFile(dir.string(), nlohmann::json{{"new", true}}));
  EXPECT_TRUE(fs::is_directory(dir / "inside"));
  // A failed write must also clear away its temporary file, so the folder around the target is
  // searched for one.
  for (const auto& entry : fs::directory_iterator(root_.root())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(StatusStoreTest, ConfigFilesParseDestinationFirst) {
  fs::path dest = root_.root() / "dest.json";
  fs::path src = root_.root() / "src.json";
  fs::path bad = root_.root() / "array.json";
  std::ofstream(dest) << R"({"a": 1})";
  std::ofstream(src) << R"({"b": 2})";
  std::ofstream(bad) << "[1]";
  fs::path missing = root_.root() / "missing.json";

  Result<ConfigFiles> files = ParseConfigFiles(src.string(), dest.string());
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->Destination, (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(files->Source, (nlohmann::json{{"b", 2}}));

  // The second case has a good destination, so the error must name the source; the third has a
  // good source and must name the destination. "[1]" is valid JSON but no object, which gives a
  // type error and not a syntax error.
  struct Case {
    fs::path source, destination, named;
    std::string cause;
  } cases[] = {
      {missing, missing, missing, fsutil::testsupport::MissingFileText()},
      {missing, dest, missing, fsutil::testsupport::MissingFileText()},
      {src, bad, bad, "json: cannot unmarshal array into value of type map[string]any"},
  };
  for (const auto& c : cases) {
    files = ParseConfigFiles(c.source.string(), c.destination.string());
    ASSERT_FALSE(files);
    const std::string& m = files.error().message();
    EXPECT_EQ(m.rfind("TXConfigOperationError : Config operation Parse File for " +
                          c.named.string() + " Failed. Error:- ",
                      0),
              0u)
        << m;
    EXPECT_NE(m.find(c.cause), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace tarvex::store
