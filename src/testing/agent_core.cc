/*
 * Plays the part of the agent core in tests: it creates the status database, stages rows in it and
 * reads them back for checks. Each database call opens its own connection and closes it before
 * returning, so no lock or transaction outlives a call and the program under test can use the file
 * in between. Writes go through exec and insertRow; reads go through query, which feeds a row sink
 * that collects records, cells or text. AgentRoot ties a database to a temporary directory that is
 * removed with it.
 */
#include "testing/agent_core.h"

#include <sqlite3.h>

#include <random>
#include <stdexcept>

#include "base/format.h"
#include "store/sqlite_values.h"

namespace tarvex::testing {

namespace {

// The agent core's own table definitions. The column types are its choice; the names are what
// the program relies on.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS installation_statuses (
  version TEXT PRIMARY KEY,
  status TEXT,
  error_code TEXT,
  sub_error_code TEXT,
  status_message TEXT,
  message_id TEXT,
  originator TEXT,
  agent_timestamp_utc DATETIME,
  install_retry_count INTEGER,
  transaction_id TEXT,
  force_update NUMERIC,
  manifest_type_version TEXT
);
CREATE TABLE IF NOT EXISTS package_installation_statuses (
  manifest_version TEXT,
  name TEXT,
  type TEXT,
  status TEXT,
  skip_restart NUMERIC,
  version TEXT,
  error_code TEXT,
  sub_error_code TEXT,
  stack_trace TEXT,
  installation_variables BLOB,
  timestamp_utc DATETIME,
  installer_path TEXT,
  source_url TEXT,
  available_urls TEXT,
  operation TEXT DEFAULT 'install',
  download_retry_count INTEGER,
  checksum_type TEXT,
  checksum_value TEXT,
  installer_logs BLOB,
  PRIMARY KEY (manifest_version, name)
);
CREATE TABLE IF NOT EXISTS profile_installation_statuses (
  manifest_version TEXT,
  profile_id TEXT,
  profile_details TEXT,
  status TEXT,
  error_code TEXT,
  sub_error_code TEXT,
  stack_trace TEXT,
  timestamp_utc DATETIME,
  operation TEXT DEFAULT 'install',
  PRIMARY KEY (manifest_version, profile_id)
);
CREATE TABLE IF NOT EXISTS tarvex_statuses (
  application_name TEXT PRIMARY KEY,
  in_progress INTEGER
);
)sql";

// Owns one SQLite handle for the length of a scope. The constructor reports a failed open through
// error(), which the caller must check before using get().
class Connection {
 public:
  explicit Connection(const std::string& path) {
    // Creates the file when it is absent, so the first call on a new path works. The handle is
    // kept even on failure because it holds the message.
    rc_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (db_) sqlite3_busy_timeout(db_, 5000);
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Error error() const {
    if (rc_ == SQLITE_OK) return Error();
    return Error(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc_));
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
};

// sqlite3_exec runs the statements one after another and stops at the first that fails. Unless sql
// opens a transaction itself, those that ran earlier stay in effect.
Error exec(const std::string& path, const std::string& sql) {
  Connection c(path);
  if (Error e = c.error(); e) return e;
  char* message = nullptr;
  if (sqlite3_exec(c.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error e(message ? message : sqlite3_errmsg(c.get()));
    // SQLite allocated the message, so sqlite3_free releases it, after Error has been built from
    // it.
    sqlite3_free(message);
    return e;
  }
  return Error();
}

// Builds an INSERT from the record's non-zero fields. names and values grow together, so each
// question mark belongs to the name at the same position: two set fields a and b give (a, b)
// VALUES (?, ?).
template <class R>
Error insertRow(const std::string& path, const R& row) {
  std::vector<std::string> names;
  std::vector<store::SqlValue> values;
  store::dbdetail::ForEachColumn(
      row, [&](std::string_view, const std::string& column, store::SqlValue value, bool isZero) {
        if (isZero) return;  // left to the column's default, as the agent core leaves it
        names.push_back(column);
        values.push_back(std::move(value));
      });
  std::string sql = "INSERT INTO " + std::string(R::kTable) + " (";
  std::string marks;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) {
      sql += ", ";
      marks += ", ";
    }
    sql += names[i];
    marks += '?';
  }
  sql += ") VALUES (" + marks + ")";
  // SQL does not allow an empty column list, so a record with only zero fields needs this form.
  if (names.empty()) sql = "INSERT INTO " + std::string(R::kTable) + " DEFAULT VALUES";
  Connection c(path);
  if (Error e = c.error(); e) return e;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(c.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return Error(sqlite3_errmsg(c.get()));
  }
  for (size_t i = 0; i < values.size(); ++i)
    store::BindValue(stmt, static_cast<int>(i + 1), values[i]);
  int rc = sqlite3_step(stmt);
  // The message is taken before sqlite3_finalize, since later calls on the connection can replace
  // it.
  Error err = rc == SQLITE_DONE ? Error() : Error(sqlite3_errmsg(c.get()));
  sqlite3_finalize(stmt);
  return err;
}

// Collects raw values of the first column.
class CellSink final : public store::RowSink {
 public:
  void Columns(const std::vector<std::string>&) override {}
  Error Row(const std::vector<store::SqlValue>& values) override {
    if (!values.empty()) cells.push_back(values.front());
    return Error();
  }
  std::vector<store::SqlValue> cells;
};

}  // namespace

// IF NOT EXISTS in the schema lets this be called again on the same file. SQLite creates the file
// but not its directory, so that is made first; if this fails, the error shows when the database
// is opened.
Error AgentCoreDb::CreateSchema() const {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  return exec(path_, kSchema);
}

Error AgentCoreDb::Insert(const store::InstallationStatus& row) const {
  return insertRow(path_, row);
}
Error AgentCoreDb::Insert(const store::PackageInstallationStatus& row) const {
  return insertRow(path_, row);
}
Error AgentCoreDb::Insert(const store::ProfileInstallationStatuses& row) const {
  return insertRow(path_, row);
}

Error AgentCoreDb::InsertTarvexStatus(std::int64_t inProgress) const {
  return exec(path_, Format("INSERT INTO tarvex_statuses (application_name, in_progress) VALUES "
                            "('Tarvex', %d)",
                            inProgress));
}

// Prepares a database for a run: tables, one installation, its packages and profiles, then the
// program's row with 0. Each insert commits on its own, so an error partway leaves the earlier
// rows in place. The program's row has a primary key and goes in by plain INSERT, so a second call
// on the same database fails; further installations have to be added through Insert.
Error AgentCoreDb::StageInstallation(
    const store::InstallationStatus& installation,
    std::vector<store::PackageInstallationStatus> packages,
    std::vector<store::ProfileInstallationStatuses> profiles) const {
  if (Error e = CreateSchema(); e) return e;
  store::InstallationStatus row = installation;
  row.Status = store::Status(std::string(store::kStatusInProgress));
  if (Error e = Insert(row); e) return e;
  for (auto& p : packages) {
    // Ties the row to this installation; a version that is already set is kept, so a test can
    // stage a row for another one.
    if (p.ManifestVersion.empty()) p.ManifestVersion = installation.Version;
    if (Error e = Insert(p); e) return e;
  }
  for (auto& p : profiles) {
    if (p.ManifestVersion.empty()) p.ManifestVersion = installation.Version;
    if (Error e = Insert(p); e) return e;
  }
  return InsertTarvexStatus(0);
}

Error AgentCoreDb::Exec(const std::string& sql) const { return exec(path_, sql); }

// The shared path of the reads. The sink gets the column names first, then one call for each row,
// and can stop the read by returning an error, which becomes the result. The loop leaves by break
// so that the finalize below is reached.
Error AgentCoreDb::query(const std::string& sql, const std::vector<std::string>& args,
                         store::RowSink& sink) const {
  Connection c(path_);
  if (Error e = c.error(); e) return e;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(c.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return Error(sqlite3_errmsg(c.get()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    store::BindValue(stmt, static_cast<int>(i + 1), store::SqlValue::Text(args[i]));
  }
  int count = sqlite3_column_count(stmt);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.emplace_back(sqlite3_column_name(stmt, i));
  sink.Columns(names);
  Error err;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      err = Error(sqlite3_errmsg(c.get()));
      break;
    }
    std::vector<store::SqlValue> values;
    for (int i = 0; i < count; ++i) values.push_back(store::ColumnValue(stmt, i));
    if (err = sink.Row(values); err) break;
  }
  sqlite3_finalize(stmt);
  return err;
}

namespace {

// Demands exactly one row: none and several are both errors, worded like "package core: 0 rows".
template <class R>
Result<R> one(Result<std::vector<R>> rows, const std::string& what) {
  if (!rows) return rows.error();
  if (rows->size() != 1) {
    return Error(Format("%s: %d rows", what, rows->size()));
  }
  return std::move(rows->front());
}

}  // namespace

Result<store::InstallationStatus> AgentCoreDb::Installation(const std::string& version) const {
  store::dbdetail::RecordSink<store::InstallationStatus> sink;
  if (Error e = query("SELECT * FROM installation_statuses WHERE version = ?", {version}, sink);
      e) {
    return e;
  }
  return one<store::InstallationStatus>(sink.take(), "installation " + version);
}

Result<store::PackageInstallationStatus> AgentCoreDb::Package(const std::string& manifestVersion,
                                                              const std::string& name) const {
  store::dbdetail::RecordSink<store::PackageInstallationStatus> sink;
  if (Error e = query(
          "SELECT * FROM package_installation_statuses WHERE manifest_version = ? AND name = ?",
          {manifestVersion, name}, sink);
      e) {
    return e;
  }
  return one<store::PackageInstallationStatus>(sink.take(), "package " + name);
}

// Rowid order gives the packages as they were inserted; no match is an empty vector, not an error.
Result<std::vector<store::PackageInstallationStatus>> AgentCoreDb::Packages(
    const std::string& manifestVersion) const {
  store::dbdetail::RecordSink<store::PackageInstallationStatus> sink;
  if (Error e = query(
          "SELECT * FROM package_installation_statuses WHERE manifest_version = ? ORDER BY rowid",
          {manifestVersion}, sink);
      e) {
    return e;
  }
  return sink.take();
}

Result<store::ProfileInstallationStatuses> AgentCoreDb::Profile(
    const std::string& manifestVersion, const std::string& profileID) const {
  store::dbdetail::RecordSink<store::ProfileInstallationStatuses> sink;
  if (Error e = query("SELECT * FROM profile_installation_statuses WHERE manifest_version = ? "
                      "AND profile_id = ?",
                      {manifestVersion, profileID}, sink);
      e) {
    return e;
  }
  return one<store::ProfileInstallationStatuses>(sink.take(), "profile " + profileID);
}

Result<std::int64_t> AgentCoreDb::TarvexInProgress() const {
  Result<store::SqlValue> v =
      Cell("tarvex_statuses", "in_progress", "application_name = ?", {"Tarvex"});
  if (!v) return v.error();
  // An SQLite column can hold a value of another type than it declares, so NULL or text is
  // reported here instead of being read as a number.
  if (v->kind != store::SqlValue::Kind::kInteger) return Error("in_progress is not an integer");
  return v->integer;
}

// SQLite answers with the single row "ok" for a sound database and otherwise with a row for each
// problem, which are joined by newlines. An error means the check itself could not run.
Result<std::string> AgentCoreDb::IntegrityCheck() const {
  CellSink sink;
  if (Error e = query("PRAGMA integrity_check", {}, sink); e) return e;
  std::string out;
  for (const store::SqlValue& cell : sink.cells) {
    if (!out.empty()) out += "\n";
    out += cell.bytes;
  }
  return out;
}

namespace {

// Keeps every row whole, cells rendered as text.
class TextRowSink final : public store::RowSink {
 public:
  // The prefix is a table name and starts each line, so the program's row with 1 becomes
  // tarvex_statuses|Tarvex|1.
  explicit TextRowSink(std::string prefix) : prefix_(std::move(prefix)) {}
  void Columns(const std::vector<std::string>&) override {}
  Error Row(const std::vector<store::SqlValue>& values) override {
    text += prefix_;
    for (const store::SqlValue& v : values) {
      text += '|';
      switch (v.kind) {
        case store::SqlValue::Kind::kNull:
          text += "NULL";
          break;
        case store::SqlValue::Kind::kInteger:
          text += std::to_string(v.integer);
          break;
        case store::SqlValue::Kind::kReal:
          text += Format("%v", v.real);
          break;
        case store::SqlValue::Kind::kText:
        case store::SqlValue::Kind::kBlob:
          text += v.bytes;
          break;
      }
    }
    text += '\n';
    return Error();
  }
  std::string text;

 private:
  std::string prefix_;
};

// A name as an SQL identifier, whatever it holds.
std::string quotedName(const std::string& name) {
  // Doubles each quote, as SQL requires inside a quoted identifier: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace

// Dumps the database into one string that a test can search. The schema goes first, then every
// table's rows. Each query has its own connection, so the parts agree with each other only while
// nothing else writes.
Result<std::string> AgentCoreDb::AllText() const {
  TextRowSink schema("sqlite_master");
  if (Error e = query("SELECT type, name, sql FROM sqlite_master ORDER BY rowid", {}, schema); e) {
    return e;
  }
  CellSink tables;
  if (Error e =
          query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid", {}, tables);
      e) {
    return e;
  }
  std::string out = std::move(schema.text);
  for (const store::SqlValue& table : tables.cells) {
    TextRowSink rows(table.bytes);
    if (Error e = query("SELECT * FROM " + quotedName(table.bytes), {}, rows); e) return e;
    out += rows.text;
  }
  return out;
}

// table, column and where go into the SQL as written, so they have to be SQL that the caller
// composed; values belong in args, which are bound. Exactly one row must match.
Result<store::SqlValue> AgentCoreDb::Cell(const std::string& table, const std::string& column,
                                          const std::string& where,
                                          const std::vector<std::string>& args) const {
  CellSink sink;
  if (Error e = query("SELECT " + column + " FROM " + table + " WHERE " + where, args, sink); e) {
    return e;
  }
  if (sink.cells.size() != 1) {
    return Error(Format("%s.%s: %d rows", table, column, sink.cells.size()));
  }
  return sink.cells.front();
}

// A package row as it stands after the download and before the run. Fields not set here keep the
// record's defaults, and insertRow skips those that are zero.
store::PackageInstallationStatus StagedPackage(const std::string& manifestVersion,
                                               const std::string& name, const std::string& type) {
  store::PackageInstallationStatus p;
  p.ManifestVersion = manifestVersion;
  p.Name = name;
  p.Type = type;
  p.Version = "1.0.0";
  p.Status = store::Status(std::string(store::kStatusDownloadSuccess));
  p.InstallerPath = "C:\\ProgramData\\Quillstream\\packages\\" + name + ".zip";
  return p;
}

// The old directory is saved in the initializer, before the change. The working directory belongs
// to the whole process, so relative paths in other threads change with it.
ScopedWorkingDir::ScopedWorkingDir(const std::filesystem::path& dir)
    : saved_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing when the saved directory is gone.
  std::filesystem::current_path(saved_, ec);
}

namespace {

std::filesystem::path freshTempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto dir = std::filesystem::temp_directory_path() / Format("tarvex-agent-%d", rd());
    // create_directory returns false when the directory already exists, so a name that is taken
    // leads to a new number, up to 100 tries; other failures throw.
    if (std::filesystem::create_directory(dir)) return dir;
  }
  throw std::runtime_error("cannot create a temporary agent root");
}

}  // namespace

// db_ takes its path from root_, so root_ has to be declared before it in the class. CreateSchema
// makes the db directory. A constructor has no result to return, so a schema error is thrown.
AgentRoot::AgentRoot()
    : root_(freshTempDir()), db_((root_ / "db" / "agent_packages_status.db").string()) {
  std::filesystem::create_directories(programDir());
  if (Error e = db_.CreateSchema(); e) throw std::runtime_error(e.message());
}

AgentRoot::~AgentRoot() {
  std::error_code ec;
  // Best effort: a directory that cannot be removed is left behind without an exception.
  std::filesystem::remove_all(root_, ec);
}

}  // namespace tarvex::testing
