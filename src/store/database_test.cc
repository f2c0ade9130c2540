#include "store/database.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/agent_core.h"
#include "testing/fake_clock.h"

namespace tarvex::store {
namespace {

using std::chrono::seconds;
using testing::AgentCoreDb;
using testing::AgentRoot;
using testing::StagedPackage;

// GoogleTest builds a new fixture object for each test, so rows, triggers and dropped tables in
// one test never reach the next.
class DatabaseTest : public ::testing::Test {
 protected:
  std::string dbPath() const { return root_.db().path(); }
  const AgentCoreDb& core() const { return root_.db(); }

  // An opened service on the agent root's database.
  std::unique_ptr<Service> open() {
    // The busy time-out stays at its default of 5000 ms. Init is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    auto s = NewService(Config{dbPath()});
    EXPECT_FALSE(s->Init());
    return s;
  }

  // A failed ASSERT in here leaves only this helper. The failure is recorded, but the calling test
  // carries on with whatever rows exist.
  void stage(const std::vector<PackageInstallationStatus>& packages) {
    InstallationStatus inst;
    inst.Version = "1.2.3";
    ASSERT_FALSE(core().StageInstallation(inst, packages));
  }

  // Records the waits that WithRetries asks for, which lets the last test check the 7 and 14
  // second schedule.
  testing::FakeClock clock_;
  AgentRoot root_;
};

TEST_F(DatabaseTest, StatusAndInstallVariablesReadTheirSpecialForms) {
  stage({StagedPackage("1.2.3", "a")});
  // The casts make SQLite store bytes rather than text, so the same fields are read from a blob as
  // well as from NULL and a number. The operation column is not listed, which leaves its default
  // to fill in.
  ASSERT_FALSE(core().Exec(
      "INSERT INTO package_installation_statuses (manifest_version, name, status, "
      "installation_variables, timestamp_utc, skip_restart) VALUES "
      "('1.2.3', 'nulls', NULL, NULL, NULL, NULL),"
      "('1.2.3', 'blob', CAST('INSTALL_SUCCESS' AS BLOB), CAST('{\"A\":\"1\"}' AS BLOB), "
      "'2024-05-01 10:20:30.5+00:00', 1),"
      "('1.2.3', 'number', 7, NULL, NULL, 0)"));
  auto db = open();
  std::vector<PackageInstallationStatus> rows;
  ASSERT_FALSE(
      db->GetWhere(0, "name IN (?)", std::vector<std::string>{"nulls", "blob", "number"}, rows));
  // The filter leaves out the staged package "a". The indexes below rely on table order, which
  // here is the order of the INSERT: nulls, blob, number.
  ASSERT_EQ(rows.size(), 3u);

  EXPECT_EQ(rows[0].Status, "FAILURE");
  EXPECT_TRUE(rows[0].InstallationVariables.present());
  EXPECT_TRUE(rows[0].InstallationVariables.values().empty());
  EXPECT_TRUE(rows[0].TimestampUTC.IsZero());
  EXPECT_EQ(rows[0].Operation, "install");  // the column default

  EXPECT_EQ(rows[1].Status, "INSTALL_SUCCESS");
  EXPECT_EQ(rows[1].InstallationVariables.values(), (InstallVariables::Map{{"A", "1"}}));
  EXPECT_EQ(rows[1].TimestampUTC.SqlText(), "2024-05-01 10:20:30.5+00:00");
  EXPECT_TRUE(rows[1].SkipRestart);

  EXPECT_EQ(rows[2].Status, "7");
}

// The agent core writes times through SQLite's own functions or by hand; every form those
// functions read must read back as the same instant, or one odd row would end the run.
TEST_F(DatabaseTest, TimesInEveryFormSqliteReadsAreRead) {
  stage({});
  // The first text of each pair is an SQL expression, hence the inner quotes; the second is the
  // UTC form expected back. An offset is subtracted: 12:20:30+02:00 gives 10:20:30, and 08:20
  // -02:00 gives 10:20. A time without a date falls on 2000-01-01. A fractional number counts
  // Julian days, so 2460431.5 is midnight on 2024-05-01, while an integer counts seconds since
  // 1970. A Julian day held as a double is only good to some tens of microseconds, so getting
  // exactly .5 back depends on rounding.
  const std::pair<std::string, std::string> cases[] = {
      {"'2024-05-01 10:20:30.5+00:00'", "2024-05-01 10:20:30.5+00:00"},
      {"'2024-05-01 10:20'", "2024-05-01 10:20:00+00:00"},
      {"'2024-05-01T10:20'", "2024-05-01 10:20:00+00:00"},
      {"'2024-05-01'", "2024-05-01 00:00:00+00:00"},
      {"'2024-05-01T10:20:30Z'", "2024-05-01 10:20:30+00:00"},
      {"'2024-05-01 10:20:30.123'", "2024-05-01 10:20:30.123+00:00"},
      {"'2024-05-01T10:20:30.123456789'", "2024-05-01 10:20:30.123456789+00:00"},
      {"'2024-05-01 12:20:30+02:00'", "2024-05-01 10:20:30+00:00"},
      {"'2024-05-01 08:20 -02:00'", "2024-05-01 10:20:00+00:00"},
      {"'2024-05-01 10:20:30 +0000 UTC'", "2024-05-01 10:20:30+00:00"},
      {"'  2024-05-01 10:20:30  '", "2024-05-01 10:20:30+00:00"},
      {"'10:20:30.5'", "2000-01-01 10:20:30.5+00:00"},
      {"'10:20Z'", "2000-01-01 10:20:00+00:00"},
      {"datetime('2024-05-01 10:20:30')", "2024-05-01 10:20:30+00:00"},
      {"julianday('2024-05-01 10:20:30.5')", "2024-05-01 10:20:30.5+00:00"},
      {"'2460431.5'", "2024-05-01 00:00:00+00:00"},
      {"1714558830", "2024-05-01 10:20:30+00:00"},
      {"9214646399", "2261-12-31 23:59:59+00:00"},
  };
  for (const auto& [value, want] : cases) {
    // Each case starts from a single new row, so a value left by the case before cannot satisfy or
    // spoil this one.
    ASSERT_FALSE(core().Exec("DELETE FROM package_installation_statuses"));
    ASSERT_FALSE(core().Insert(StagedPackage("1.2.3", "p")));
    ASSERT_FALSE(core().Exec("UPDATE package_installation_statuses SET timestamp_utc = " + value));
    auto db = open();
    std::vector<PackageInstallationStatus> rows;
    Error e = db->GetWhere(0, "name = ?", "p", rows);
    ASSERT_FALSE(e) << value << ": " << e.message();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].TimestampUTC.SqlText(), want) << value;
  }
}

TEST_F(DatabaseTest, ValuesThatDoNotFitTheirFieldFailTheQuery) {
  stage({});
  // Each pair is a SET assignment and a part of the error it must cause. The last real is 2^63,
  // one more than the largest 64-bit integer. The largest integer itself rounds to that same
  // double, so a range check has to refuse equality too.
  const std::pair<std::string, std::string> cases[] = {
      {"installation_variables = 'text'", "Failed to scan Install Variables"},
      {"installation_variables = CAST('[1]' AS BLOB)",
       "json: cannot unmarshal array into value of type map[string]string"},
      {"timestamp_utc = 'yesterday'", "parsing time \"yesterday\""},
      {"timestamp_utc = 'now'", "parsing time \"now\""},
      {"timestamp_utc = '2024-13-01'", "parsing time"},
      {"timestamp_utc = '2024-05-01 10:20:30 junk'", "parsing time"},
      // Milliseconds taken as seconds lie beyond the nanosecond range of a time.
      {"timestamp_utc = 1714558830000", "cannot read integer \"1714558830000\" as a time"},
      // Still nanoseconds in 64 bits, but no longer a time that can be written and read back.
      {"timestamp_utc = 9223372036", "cannot read integer \"9223372036\" as a time"},
      {"timestamp_utc = -9223372036", "cannot read integer \"-9223372036\" as a time"},
      {"download_retry_count = 'many'", "cannot read text \"many\" as an integer"},
      // Reals beyond the 64-bit range are refused, not converted.
      {"download_retry_count = 1e300", "cannot read real \"1e+300\" as an integer"},
      {"download_retry_count = 9223372036854775808.0",
       "cannot read real \"9.223372036854776e+18\" as an integer"},
  };
  for (const auto& [assignment, cause] : cases) {
    ASSERT_FALSE(core().Exec("DELETE FROM package_installation_statuses"));
    ASSERT_FALSE(core().Insert(StagedPackage("1.2.3", "p")));
    ASSERT_FALSE(core().Exec("UPDATE package_installation_statuses SET " + assignment));
    auto db = open();
    std::vector<PackageInstallationStatus> rows;
    Error e = db->GetWhere(0, "name = ?", "p", rows);
    ASSERT_TRUE(e) << assignment;
    // The message must carry both the position of the column, added by ScanError, and the
    // conversion's own cause, checked next.
    EXPECT_NE(e.message().find("Scan error on column index"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find(cause), std::string::npos) << e.message();
    // GetWhere moves the sink's records out only after Select succeeds, so a failed conversion
    // hands over no partly filled record.
    EXPECT_TRUE(rows.empty());
  }
}

TEST_F(DatabaseTest, SetAllWritesEveryRowOrNone) {
  stage({StagedPackage("1.2.3", "a"), StagedPackage("1.2.3", "b"), StagedPackage("1.2.3", "c")});
  // Starts from a full staged record, so the update also writes back its other non-empty fields;
  // only the status differs from what was staged.
  auto withStatus = [](const char* name, const char* status) {
    PackageInstallationStatus p = StagedPackage("1.2.3", name);
    p.Status = Status(std::string(status));
    return p;
  };
  // Reads through a second connection, which sees only committed rows. Reading through the
  // connection under test could show changes still inside its transaction.
  auto statuses = [&] {
    auto db = open();
    std::vector<PackageInstallationStatus> rows;
    EXPECT_FALSE(db->GetWhere(0, "manifest_version = ?", "1.2.3", rows));
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Name + "=" + r.Status.str());
    return out;
  };
  auto db = open();
  ASSERT_FALSE(db->SetAll(std::vector{withStatus("a", "SUCCESS"), withStatus("c", "SUCCESS")}));
  // Package "b" was not in the batch and keeps its staged status.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"a=SUCCESS", "b=DOWNLOAD_SUCCESS",
                                                  "c=SUCCESS"}));

  // The agent core's own rule refuses one of the rows: the ones before it are rolled back.
  ASSERT_FALSE(core().Exec("CREATE TRIGGER refuse BEFORE UPDATE ON package_installation_statuses "
                           "WHEN NEW.name = 'c' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The order matters: "a" and "b" have already been updated when the trigger aborts on "c", so
  // there is something to roll back.
  Error e = db->SetAll(std::vector{withStatus("a", "FAILURE"), withStatus("b", "FAILURE"),
                                   withStatus("c", "FAILURE")});
  EXPECT_NE(e.message().find("refused"), std::string::npos) << e.message();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"a=SUCCESS", "b=DOWNLOAD_SUCCESS",
                                                  "c=SUCCESS"}));
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_FALSE(db->SetAll(std::vector{withStatus("b", "SUCCESS")}));
  // A transaction still open would have made the next BEGIN fail. The trigger is still in place
  // but looks only at "c", which that batch leaves out.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"a=SUCCESS", "b=SUCCESS", "c=SUCCESS"}));
}

TEST_F(DatabaseTest, SetWritesOnlyNonEmptyFieldsInTheirStoredForms) {
  PackageInstallationStatus p = StagedPackage("1.2.3", "a");
  p.ErrorCode = "Err_Tarvex_Internal";
  p.StackTrace = "first failure";
  p.SkipRestart = true;
  stage({p});
  auto db = open();

  // Beyond the key, only the status, time and variables are filled. The error texts and the
  // restart flag stay at their zero values, which Set takes as "do not write".
  PackageInstallationStatus update;
  update.ManifestVersion = "1.2.3";
  update.Name = "a";
  update.Status = "INSTALL_SUCCESS";
  // 1714558830 seconds is 2024-05-01 10:20:30 UTC; the extra 500 ms must appear as ".5" in the
  // stored text.
  update.TimestampUTC = Time(Time::Point(seconds(1714558830)) + std::chrono::milliseconds(500));
  update.InstallationVariables.Set("K", "<v>");
  ASSERT_FALSE(db->Set(update));

  // Reads the raw cell through the agent core's side, so the storage kind is visible and no field
  // conversion can hide a wrongly stored form.
  auto cell = [&](const std::string& column) {
    Result<SqlValue> v = core().Cell("package_installation_statuses", column, "name = ?", {"a"});
    EXPECT_TRUE(v) << v.error().message();
    return v.value_or(SqlValue());
  };
  EXPECT_EQ(cell("status").bytes, "INSTALL_SUCCESS");
  EXPECT_EQ(cell("error_code").bytes, "Err_Tarvex_Internal");  // empty: left alone
  EXPECT_EQ(cell("stack_trace").bytes, "first failure");
  EXPECT_EQ(cell("skip_restart").integer, 1);  // false: left alone
  EXPECT_EQ(cell("timestamp_utc").kind, SqlValue::Kind::kText);
  EXPECT_EQ(cell("timestamp_utc").bytes, "2024-05-01 10:20:30.5+00:00");
  EXPECT_EQ(cell("installation_variables").kind, SqlValue::Kind::kBlob);
  EXPECT_EQ(cell("installation_variables").bytes, R"({"K":"\u003cv\u003e"})");

  // A key no row has writes nothing, and nothing is inserted.
  update.Name = "missing";
  ASSERT_FALSE(db->Set(update));
  Result<std::vector<PackageInstallationStatus>> all = core().Packages("1.2.3");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);

  // An empty key is still part of the condition: no row is reached.
  ASSERT_FALSE(db->Set(TarvexStatus{"", 1}));
  // Had the empty key been dropped from the condition, the update would have reached the existing
  // row and this would read 1.
  EXPECT_EQ(core().TarvexInProgress().value_or(-1), 0);
}

TEST_F(DatabaseTest, ListArgumentsExpandAndRowsKeepInsertionOrder) {
  std::vector<PackageInstallationStatus> packages;
  const char* statuses[] = {"DOWNLOAD_SUCCESS", "INSTALL_FAILURE", "INSTALL_SUCCESS",
                            "RESTORE_FAILURE", "UNINSTALL_FAILURE"};
  // The names are deliberately out of alphabetical order, so a result sorted by name cannot pass
  // for insertion order.
  for (const char* name : {"z", "b", "y", "a", "x"}) {
    packages.push_back(StagedPackage("1.2.3", name));
    // The package has just been added, so size() - 1 is its own index: "z" gets statuses[0] and
    // "y" gets statuses[2], INSTALL_SUCCESS, the one status the query below leaves out.
    packages.back().Status = statuses[packages.size() - 1];
  }
  stage(packages);
  auto db = open();
  std::vector<PackageInstallationStatus> rows;
  const std::vector<std::string> four{"DOWNLOAD_SUCCESS", "INSTALL_FAILURE", "RESTORE_FAILURE",
                                      "UNINSTALL_FAILURE"};
  // Two arguments fill two placeholders in the text, but the list turns the second into four, so
  // five values are bound in all.
  ASSERT_FALSE(db->GetWhereOrderByWithMultipleArgs(
      0, "rowid", rows, "manifest_version = ? AND status IN (?)", "1.2.3", four));
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "b", "a", "x"}));

  // A limit of -1 means no limit, just as 0 does. The vector is reused from here on; each query
  // replaces its contents, so the sizes do not add up.
  ASSERT_FALSE(db->GetWhere(-1, "manifest_version = ?", "1.2.3", rows));
  EXPECT_EQ(rows.size(), 5u);
  ASSERT_FALSE(db->GetWhere(1, "manifest_version = ?", "1.2.3", rows));
  EXPECT_EQ(rows.size(), 1u);
  ASSERT_FALSE(db->GetWhere(0, "status IN (?)", std::vector<std::string>{}, rows));
  EXPECT_TRUE(rows.empty());

  // Values never become SQL: a quote in an argument is just a character.
  ASSERT_FALSE(db->GetWhere(0, "name = ?", "a' OR '1'='1", rows));
  // Pasted into the SQL text, this argument would have made the condition true for all five rows.
  EXPECT_TRUE(rows.empty());

  // SQLite treats an unbound placeholder as NULL, which would quietly match nothing; the count is
  // checked so that the mistake shows as an error.
  Error e = db->GetWhereOrderByWithMultipleArgs(0, "", rows, "name = ? AND type = ?", "a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "expected 2 arguments, got 1");
}

TEST_F(DatabaseTest, InitFailuresNameTheConfigAndTheCause) {
  auto none = NewService(Config{});
  Error e = none->Init();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "database connection to config : {DBName:} is not available");

  std::string junk = (root_.root() / "junk.db").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Init reads it.
  std::ofstream(junk) << std::string(300, 'x');
  auto s = NewService(Config{junk});
  e = s->Init();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "failed to initilaize database connection for config : {DBName:" + junk +
                             "} with error : file is not a database");

  // SQLite can create a missing file but not the missing folders above it, so this open fails.
  std::string nowhere = (root_.root() / "no" / "such" / "x.db").string();
  e = NewService(Config{nowhere})->Init();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("unable to open database file"), std::string::npos) << e.message();

  // After its failed Init the service counts as closed: a query is refused instead of running on a
  // half-opened connection.
  std::vector<InstallationStatus> rows;
  e = s->GetWhere(0, "status = ?", "INPROGRESS", rows);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "database is closed");
}

TEST_F(DatabaseTest, AFreshFileBecomesIncrementalAndReopeningKeepsIt) {
  std::string path = (root_.root() / "fresh.db").string();
  auto s = NewService(Config{path});
  ASSERT_FALSE(s->Init());
  ASSERT_FALSE(s->Init());  // reopening an open service
  ASSERT_FALSE(s->Close());
  // Closing a service that is already closed succeeds, so a caller may close on each way out
  // without tracking its state.
  ASSERT_FALSE(s->Close());
  AgentCoreDb fresh(path);
  // The tables are created only after the first Init, because SQLite accepts a switch to
  // incremental mode without a full VACUUM only while the file has no tables.
  ASSERT_FALSE(fresh.CreateSchema());
  ASSERT_FALSE(s->Init());
  ASSERT_FALSE(s->Close());
  Result<SqlValue> mode = fresh.Cell("pragma_auto_vacuum", "auto_vacuum", "1", {});
  ASSERT_TRUE(mode) << mode.error().message();
  // SQLite reports incremental mode as 2 (0 is none, 1 is full). It is read through the other
  // database object, so it shows what the file keeps, not a setting of the service's connection.
  EXPECT_EQ(mode->integer, 2);
}

TEST_F(DatabaseTest, WrappersRetryAfterSevenAndFourteenSecondsThenReturnTheLastError) {
  // With the table gone each attempt fails the same way, so the wrapper runs through its whole
  // schedule.
  ASSERT_FALSE(core().Exec("DROP TABLE installation_statuses"));
  auto db = open();
  std::vector<InstallationStatus> rows;
  Error e = SQLGetWhere(*db, -1, "status IN (?)", "INPROGRESS", rows);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "no such table: installation_statuses");
  // Three attempts leave two recorded waits, as the first starts without one.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{seconds(7), seconds(14)}));

  // A success on the first attempt waits for nothing.
  ASSERT_FALSE(SQLSet(*db, TarvexStatus{"Tarvex", 1}));
  EXPECT_EQ(clock_.Sleeps().size(), 2u);

  int attempts = 0;
  // Attempts 1 and 2 return "busy" and the third succeeds; that success is the result, and the
  // earlier errors are dropped.
  ASSERT_FALSE(WithRetries([&] { return ++attempts < 3 ? Error("busy") : Error(); }));
  EXPECT_EQ(attempts, 3);
  ASSERT_FALSE(SQLClose(*db));
}

}  // namespace
}  // namespace tarvex::store
