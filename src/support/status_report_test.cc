/*
 * Checks the status reader and its table and JSON output against a real SQLite file. For each test
 * the fixture builds a new database in its own AgentRoot, with two installations, five package
 * rows, one profile and the program's row, staged in an order that differs from the one the report
 * must give. The indexes, sizes and texts that the tests expect rest on these rows, so a change in
 * SetUp has to be carried into them. The locking test adds a second connection through HeldWrite.
 */
#include "support/status_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/test_support.h"
#include "testing/agent_core.h"

namespace tarvex::support {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Read in binary so that two copies compare byte for byte; a file that is not there gives an empty
// string.
std::string bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Time at(const char* text) { return *Time::Parse(text); }

store::PackageInstallationStatus packageRow(const std::string& version, const std::string& name,
                                            const std::string& type, const std::string& status) {
  // Starts from a staged row and overwrites its status, so the row can stand for any outcome of a
  // run.
  store::PackageInstallationStatus p = testing::StagedPackage(version, name, type);
  p.Status = status;
  p.TimestampUTC = at("2024-05-01T10:21:00Z");
  return p;
}

class StatusReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error converts to true when it holds a failure, so ASSERT_FALSE means the call worked. The
    // tables have to exist before the first insert.
    ASSERT_FALSE(db().CreateSchema());
    ASSERT_FALSE(db().InsertTarvexStatus(1));
    // 2.0.0 goes in last and so gets the higher rowid, which makes it the newest installation for
    // a query without a version.
    for (const char* version : {"1.0.0", "2.0.0"}) {
      store::InstallationStatus inst;
      inst.Version = version;
      inst.Status = "COMPLETED";
      inst.TransactionID = std::string("txn-") + version;
      inst.ManifestTypeVersion = "v2";
      inst.AgentTimestampUTC = at("2024-05-01T10:20:30Z");
      inst.InstallRetryCount = 1;
      ASSERT_FALSE(db().Insert(inst));
    }
    // Staged in this order; the run applies the stop-required ones first and the vendor last.
    auto vendor = packageRow("2.0.0", "vendor-app", "package-vendor", "INSTALL_SUCCESS");
    // 2048 bytes show as "2.0 KiB" in the table and as installerLogsBytes 2048 in the JSON.
    vendor.InstallerLogs = std::string(2048, 'v');
    auto failed = packageRow("2.0.0", "broken", "agent", "INSTALL_FAILURE");
    failed.ErrorCode = "TXManifestOperationError";
    failed.SubErrorCode = "FileNotFound";
    // Three lines, because the table shows the first and names the count, while the JSON must keep
    // them all.
    failed.StackTrace =
        "FileSystem | FileNotFound | TXFileOperationError : open a.dll: no such file\n"
        "second line\nthird line";
    auto lrp = packageRow("2.0.0", "core-lrp", "LRP", "INSTALL_SUCCESS");
    auto download = packageRow("2.0.0", "later", "agent", "DOWNLOAD_SUCCESS");
    // The operation puts this row in the download-only group, although its type is the same as
    // that of the ordinary package.
    download.Operation = "Download";
    for (const auto& row :
         {vendor, failed, lrp, download, packageRow("1.0.0", "old", "agent", "INSTALL_SUCCESS")}) {
      ASSERT_FALSE(db().Insert(row));
    }
    store::ProfileInstallationStatuses profile;
    profile.ManifestVersion = "2.0.0";
    profile.ProfileID = "profile-1";
    profile.Status = "FAILURE";
    profile.ErrorCode = "TXProfileError";
    profile.StackTrace = "patch failed\nmore";
    ASSERT_FALSE(db().Insert(profile));
  }

  const testing::AgentCoreDb& db() const { return root_.db(); }
  StatusQuery query(std::string version = "") const {
    return StatusQuery{db().path(), std::move(version), std::chrono::milliseconds(5000)};
  }

  testing::AgentRoot root_;
};

TEST_F(StatusReportTest, ReadsTheRowsOfOneInstallationInRunOrder) {
  auto report = ReadStatus(query());
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->Installation.Version, "2.0.0");  // staged last
  EXPECT_EQ(report->Installation.TransactionID, "txn-2.0.0");
  std::vector<std::string> order;
  for (const auto& p : report->Packages) {
    order.push_back(std::string(GroupName(p.Group)) + " " + p.Row.Name);
  }
  // Rows staged as vendor-app, broken, core-lrp, later must come back by group, with the LRP
  // package first and the download-only one last.
  EXPECT_THAT(order, ElementsAre("stop-required core-lrp", "ordinary broken", "vendor vendor-app",
                                 "download-only later"));
  ASSERT_EQ(report->Profiles.size(), 1u);
  EXPECT_EQ(report->Profiles[0].ProfileID, "profile-1");
  ASSERT_TRUE(report->Program.has_value());
  EXPECT_EQ(report->Program->InProgress, 1);
  ASSERT_EQ(report->Others.size(), 1u);
  EXPECT_EQ(report->Others[0].Version, "1.0.0");

  auto older = ReadStatus(query("1.0.0"));
  ASSERT_TRUE(older.ok()) << older.error().message();
  ASSERT_EQ(older->Packages.size(), 1u);
  EXPECT_EQ(older->Packages[0].Row.Name, "old");
  EXPECT_TRUE(older->Profiles.empty());
}

TEST_F(StatusReportTest, EachFailureIsOneClearLine) {
  struct Case {
    std::string path;
    std::string version;
    std::string want;
  };
  // A regular file, so Open gets past its path check and the refusal has to come from SQLite.
  const fs::path notADb = root_.root() / "not-a-db";
  std::ofstream(notADb) << "plain text, long enough to be looked at as a database header......";
  const fs::path empty = root_.root() / "empty.db";
  ASSERT_FALSE(testing::AgentCoreDb(empty.string()).Exec("CREATE TABLE other (x)"));
  const Case cases[] = {
      {db().path(), "9.9.9",
       "no installation 9.9.9 in " + db().path() + " (it holds 2.0.0, 1.0.0)"},
      {(root_.root() / "gone.db").string(), "",
       "no status database at " + (root_.root() / "gone.db").string()},
      {notADb.string(), "", notADb.string() + " is not a readable status database: "},
      {empty.string(), "", empty.string() + " is not a status database: no such table: "},
  };
  for (const Case& c : cases) {
    auto report = ReadStatus(StatusQuery{c.path, c.version, std::chrono::milliseconds(5000)});
    ASSERT_FALSE(report.ok()) << c.want;
    // Compares the start only, since two of the messages end in text that SQLite supplies.
    EXPECT_THAT(report.error().message(), ::testing::StartsWith(c.want));
    EXPECT_EQ(report.error().message().find('\n'), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(root_.root() / "gone.db"));  // never made
}

TEST_F(StatusReportTest, ReadingChangesNothingAndSharesTheFileWithAWriter) {
  const fs::path file = db().path();
  const fs::path dir = file.parent_path();
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Taken before the first read and compared again at the end, after both writers have rolled
  // back.
  const std::string before = bytesOf(file);
  const auto namesBefore = listing();
  ASSERT_TRUE(ReadStatus(query()).ok());
  EXPECT_EQ(bytesOf(file), before);
  EXPECT_EQ(listing(), namesBefore);  // no journal, no write-ahead log

  {
    // A writer in the middle of its transaction (the reserved lock and its journal): the rows
    // read are the committed ones, and the writer's journal is left alone.
    testsupport::HeldWrite writer(file.string(), "BEGIN IMMEDIATE");
    // The journal exists by now because HeldWrite has already run its updates; comparing its bytes
    // shows that the reader did not roll it back.
    const std::string journal = bytesOf(file.string() + "-journal");
    auto report = ReadStatus(query());
    ASSERT_TRUE(report.ok()) << report.error().message();
    // The writer has set this to 2 without committing, so 1 is the committed value.
    EXPECT_EQ(report->Program->InProgress, 1);
    EXPECT_EQ(bytesOf(file.string() + "-journal"), journal);
  }
  {
    // A writer that holds the file to itself: the reader waits its busy time-out, then says so.
    testsupport::HeldWrite writer(file.string(), "BEGIN EXCLUSIVE");
    StatusQuery q = query();
    // Short to keep the test quick; the same number must appear in the message.
    q.BusyTimeout = std::chrono::milliseconds(50);
    auto report = ReadStatus(q);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().message(), "the status database " + file.string() +
                                            " is locked by another process (waited 50 ms); try "
                                            "again");
  }
  EXPECT_EQ(bytesOf(file), before);
  EXPECT_EQ(listing(), namesBefore);
}

TEST_F(StatusReportTest, TheTableFitsTheWidthAndPointsToTheWholeText) {
  auto report = ReadStatus(query());
  ASSERT_TRUE(report.ok());
  // Default options mean no width limit and no colour, so the first line of the error text appears
  // uncut.
  const std::string wide = RenderStatus(*report, {});
  EXPECT_THAT(wide, HasSubstr("FileSystem | FileNotFound | TXFileOperationError : open a.dll: no "
                              "such file"));
  EXPECT_THAT(wide, HasSubstr("TXManifestOperationError/FileNotFound"));
  EXPECT_THAT(wide, HasSubstr("2.0 KiB"));
  // The note counts packages from 1 for people and from 0 for the JSON path, so #2 and packages[1]
  // are the same row.
  EXPECT_THAT(wide,
              HasSubstr("#2 broken: the whole error text (3 lines) is packages[1].stackTrace"));
  EXPECT_THAT(wide, HasSubstr("complete (in_progress 1)"));
  EXPECT_EQ(wide.find("second line"), std::string::npos);
  EXPECT_EQ(wide.find('\x1b'), std::string::npos);

  const std::string narrow = RenderStatus(*report, {.Width = 120});
  std::istringstream lines(narrow);
  for (std::string line; std::getline(lines, line);) {
    // Table rows fit; only the free text of notes may run on.
    if (line.starts_with("  #") && line.find(':') != std::string::npos) continue;
    EXPECT_LE(line.size(), 120u) << line;
  }
  // The dots prove that something was really cut, so the width check above did not pass on short
  // rows alone.
  EXPECT_THAT(narrow, HasSubstr("..."));

  const std::string coloured = RenderStatus(*report, {.Width = 0, .Colour = true});
  // Escape code 31 is red and 32 green; code 0 ends the colour straight after the status.
  EXPECT_THAT(coloured, HasSubstr("\x1b[31mINSTALL_FAILURE\x1b[0m"));
  EXPECT_THAT(coloured, HasSubstr("\x1b[32mINSTALL_SUCCESS\x1b[0m"));
}

TEST_F(StatusReportTest, TheJsonHoldsEveryTextWhole) {
  auto report = ReadStatus(query());
  ASSERT_TRUE(report.ok());
  // ReadStatus leaves Log unset, so the test fills it to see the lines come out in the JSON.
  report->Log = std::vector<std::string>{"a line"};
  auto j = nlohmann::json::parse(StatusJSON(*report));
  EXPECT_EQ(j["format"], 1);
  EXPECT_EQ(j["installation"]["version"], "2.0.0");
  EXPECT_EQ(j["installation"]["agentTimestampUTC"], "2024-05-01T10:20:30Z");
  // Index 1 is broken and index 2 vendor-app, as the packages array keeps the report's group
  // order.
  EXPECT_EQ(j["packages"][1]["name"], "broken");
  EXPECT_EQ(j["packages"][1]["group"], "ordinary");
  EXPECT_EQ(j["packages"][1]["stackTrace"],
            "FileSystem | FileNotFound | TXFileOperationError : open a.dll: no such file\n"
            "second line\nthird line");
  EXPECT_EQ(j["packages"][2]["installerLogsBytes"], 2048);
  EXPECT_EQ(j["profiles"][0]["stackTrace"], "patch failed\nmore");
  EXPECT_EQ(j["program"]["meaning"], "complete");
  EXPECT_EQ(j["otherInstallations"][0]["version"], "1.0.0");
  EXPECT_EQ(j["log"], nlohmann::json::array({"a line"}));
}

}  // namespace
}  // namespace tarvex::support
