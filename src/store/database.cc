/*
 * Converts C++ field values to SQLite values and back, and runs selects and keyed updates over one
 * SQLite connection. A service starts closed: Init opens the connection, and until then Select,
 * Update and UpdateAll return "database is closed". Statements are built as text with
 * placeholders, while the values travel beside them as pointers and are bound by position, so the
 * values must live until the statement is prepared. Select hands each row to the caller's sink as
 * it is read. SQLInit and SQLClose wrap opening and closing in retries with growing pauses.
 */
#include "store/database.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "json/bind.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "store/sqlite_values.h"

namespace tarvex::store {

// ---- field <-> column ------------------------------------------------------------------------

namespace {

std::string_view kindName(SqlValue::Kind k) {
  switch (k) {
    case SqlValue::Kind::kNull:
      return "NULL";
    case SqlValue::Kind::kInteger:
      return "integer";
    case SqlValue::Kind::kReal:
      return "real";
    case SqlValue::Kind::kText:
      return "text";
    case SqlValue::Kind::kBlob:
      return "blob";
  }
  return "value";
}

// Blob bytes are returned unchanged, like text, and NULL becomes an empty string. Both the string
// reader and the error texts of unfit() use this form.
std::string printed(const SqlValue& v) {
  switch (v.kind) {
    case SqlValue::Kind::kInteger:
      return std::to_string(v.integer);
    case SqlValue::Kind::kReal:
      return FormatShortestG(v.real);
    case SqlValue::Kind::kText:
    case SqlValue::Kind::kBlob:
      return v.bytes;
    case SqlValue::Kind::kNull:
      break;
  }
  return "";
}

Error unfit(const SqlValue& v, std::string_view target) {
  return Error(Format("cannot read %s %q as %s", kindName(v.kind), printed(v), target));
}

// SQLite columns are loosely typed, so the readers for numbers and booleans accept their text form
// whether it was stored as text or as a blob.
bool isText(const SqlValue& v) {
  return v.kind == SqlValue::Kind::kText || v.kind == SqlValue::Kind::kBlob;
}

}  // namespace

SqlValue ToSqlValue(const std::string& v) { return SqlValue::Text(v); }
SqlValue ToSqlValue(std::int64_t v) { return SqlValue::Integer(v); }
SqlValue ToSqlValue(bool v) { return SqlValue::Integer(v ? 1 : 0); }
SqlValue ToSqlValue(const Time& v) { return SqlValue::Text(v.SqlText()); }
SqlValue ToSqlValue(const Status& v) { return SqlValue::Text(v.str()); }

// Stored as a blob on purpose: the matching FromSqlValue refuses any other kind except NULL.
SqlValue ToSqlValue(const InstallVariables& v) {
  return SqlValue::Blob(json::Write(TarvexToJson(v)));
}

// Never fails: a number is taken in its printed form, so an integer 5 reads as "5", and NULL reads
// as an empty string.
Error FromSqlValue(const SqlValue& v, std::string& out) {
  if (v.kind == SqlValue::Kind::kNull) {
    out.clear();
    return Error();
  }
  out = printed(v);
  return Error();
}

Error FromSqlValue(const SqlValue& v, std::int64_t& out) {
  switch (v.kind) {
    case SqlValue::Kind::kNull:
      out = 0;
      return Error();
    case SqlValue::Kind::kInteger:
      out = v.integer;
      return Error();
    case SqlValue::Kind::kReal:
      // A whole number inside the 64-bit range (-2^63 up to, not including, 2^63); converting
      // anything beyond it, or not a number, would be undefined.
      if (v.real >= -0x1p63 && v.real < 0x1p63 && std::trunc(v.real) == v.real) {
        out = static_cast<std::int64_t>(v.real);
        return Error();
      }
      return unfit(v, "an integer");
    case SqlValue::Kind::kText:
    case SqlValue::Kind::kBlob: {
      std::int64_t n = 0;
      const char* end = v.bytes.data() + v.bytes.size();
      auto [ptr, ec] = std::from_chars(v.bytes.data(), end, n);
      // The whole text must be one decimal number: "12" is accepted, but "12abc" stops before the
      // end, " 12" and "+12" do not parse, and a number beyond 64 bits sets ec. The output is
      // assigned only after these checks.
      if (ec != std::errc() || ptr != end || v.bytes.empty()) return unfit(v, "an integer");
      out = n;
      return Error();
    }
  }
  return unfit(v, "an integer");
}

Error FromSqlValue(const SqlValue& v, bool& out) {
  if (v.kind == SqlValue::Kind::kNull) {
    out = false;
    return Error();
  }
  // Integers other than 0 and 1 are errors, not true; a 2 in the column is reported as unfit.
  if (v.kind == SqlValue::Kind::kInteger && (v.integer == 0 || v.integer == 1)) {
    out = v.integer == 1;
    return Error();
  }
  if (isText(v)) {
    // Only these spellings count; "yes" or "tRUE" is an error.
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    if (dbdetail::Contains(kTrue, v.bytes)) {
      out = true;
      return Error();
    }
    if (dbdetail::Contains(kFalse, v.bytes)) {
      out = false;
      return Error();
    }
  }
  return unfit(v, "a boolean");
}

Error FromSqlValue(const SqlValue& v, Time& out) {
  switch (v.kind) {
    case SqlValue::Kind::kNull:
      out = Time();
      return Error();
    case SqlValue::Kind::kInteger: {
      // Seconds since 1970, inside the range every time reader keeps to.
      if (v.integer < Time::kMinUnixSeconds || v.integer >= Time::kEndUnixSeconds) {
        return unfit(v, "a time");
      }
      out = Time(Time::Point(std::chrono::seconds(v.integer)));
      return Error();
    }
    case SqlValue::Kind::kText:
    case SqlValue::Kind::kBlob: {
      // Rows the agent core writes may hold any form SQLite's date functions read.
      Result<Time> t = Time::ParseDatabase(v.bytes);
      if (!t) return t.error();
      out = *t;
      return Error();
    }
    case SqlValue::Kind::kReal: {
      // What julianday() stores.
      Result<Time> t = Time::FromJulianDay(v.real);
      if (!t) return t.error();
      out = *t;
      return Error();
    }
  }
  return unfit(v, "a time");
}

Error FromSqlValue(const SqlValue& v, Status& out) {
  // A row without a status reads as a failure, so it is not mistaken for one that succeeded or is
  // in progress.
  out = v.kind == SqlValue::Kind::kNull ? Status(std::string(kStatusFailure)) : Status(printed(v));
  return Error();
}

Error FromSqlValue(const SqlValue& v, InstallVariables& out) {
  if (v.kind == SqlValue::Kind::kNull) {
    out = InstallVariables(InstallVariables::Map{});
    return Error();
  }
  // Text is refused even when it holds valid JSON, since the writer stores a blob.
  if (v.kind != SqlValue::Kind::kBlob) return Error(std::string(kScanInstallVariablesError));
  Result<json::Json> parsed = json::ParseFirstValue(v.bytes);
  if (!parsed) return parsed.error();
  // Decoded into a fresh object and moved out only on success, so a malformed value leaves the
  // caller's variables as they were.
  InstallVariables fresh(InstallVariables::Map{});
  if (Error e = json::Decode(*parsed, fresh); e) return e;
  out = std::move(fresh);
  return Error();
}

// The list flag is kept apart from the number of values, so a list of one or none is still
// expanded as a list by expandPlaceholders.
Arg::Arg(const std::vector<std::string>& list) : list_(true) {
  values_.reserve(list.size());
  for (const auto& s : list) values_.push_back(SqlValue::Text(s));
}

namespace dbdetail {

// Wraps the cause in a text that names the column and also passes it on, so a caller can still get
// at the original error.
Error ScanError(size_t index, const std::string& column, Error cause) {
  std::string text = Format("Scan error on column index %d, name %q: %v", index, column, cause);
  return Error(std::move(text), std::move(cause));
}

}  // namespace dbdetail

// Index counts from 1, as in SQLite. SQLITE_TRANSIENT makes SQLite copy the bytes, so the value
// may go away once this returns.
int BindValue(sqlite3_stmt* stmt, int index, const SqlValue& v) {
  switch (v.kind) {
    case SqlValue::Kind::kNull:
      return sqlite3_bind_null(stmt, index);
    case SqlValue::Kind::kInteger:
      return sqlite3_bind_int64(stmt, index, v.integer);
    case SqlValue::Kind::kReal:
      return sqlite3_bind_double(stmt, index, v.real);
    case SqlValue::Kind::kText:
      return sqlite3_bind_text64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    case SqlValue::Kind::kBlob:
      // The data pointer of a std::string is never null, so an empty blob is bound as a blob of
      // length zero; a null pointer would bind NULL.
      return sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
  }
  return SQLITE_MISUSE;
}

SqlValue ColumnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return SqlValue::Integer(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return SqlValue::Real(sqlite3_column_double(stmt, i));
    // The text is fetched before its length, because fetching it may convert the value and change
    // the byte count. Passing the length keeps bytes after an embedded zero.
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return SqlValue::Text(std::string(p ? p : "", sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      // SQLite returns a null pointer for a blob of length zero, which must not reach the string
      // constructor.
      return SqlValue::Blob(p ? std::string(p, n) : std::string());
    }
    default:
      return SqlValue();
  }
}

// ---- SQLite ----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kClosedError = "database is closed";

// Owns one prepared statement. Finalizing a null pointer does nothing, so it may be destroyed when
// preparing failed; copying is off because two owners would finalize the same statement.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Reads the connection's most recent error, so it has to be called before anything else uses the
// connection.
Error sqliteError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// Quotes inside the name are doubled, so a"b becomes "a""b" and remains a single identifier.
std::string sqlIdentifier(std::string_view identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Rewrites `where` so that a list argument gets one placeholder per element, and lists the values
// to bind in order. Placeholders inside quoted literals are left alone.
Error expandPlaceholders(std::string_view where, const std::vector<Arg>& args, std::string& sql,
                         std::vector<const SqlValue*>& binds) {
  // With "version = ? AND name IN (?)", one text and a list of two, the output is "version = ? AND
  // name IN (?,?)" with three binds. The text is appended to sql, and the binds point into args,
  // which must outlive their use.
  size_t next = 0;
  char quote = 0;
  for (char c : where) {
    if (quote) {
      if (c == quote) quote = 0;
      sql += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      sql += c;
      continue;
    }
    if (c != '?') {
      sql += c;
      continue;
    }
    // Too few arguments: stop here and let the count below report it.
    if (next >= args.size()) break;
    const Arg& arg = args[next++];
    if (!arg.list()) {
      sql += '?';
      binds.push_back(&arg.values().front());
      continue;
    }
    if (arg.values().empty()) {
      // An empty list becomes IN (NULL), which matches no row, where an empty pair of brackets
      // would depend on an SQLite extension to the standard.
      sql += "NULL";
      continue;
    }
    for (size_t i = 0; i < arg.values().size(); ++i) {
      if (i) sql += ',';
      sql += '?';
      binds.push_back(&arg.values()[i]);
    }
  }
  // Counted in a second pass over the original text, because the first one may have stopped early
  // and a list writes more placeholders than it read. Surplus arguments are caught here too.
  size_t placeholders = 0;
  quote = 0;
  for (char c : where) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      ++placeholders;
    }
  }
  if (placeholders != args.size()) {
    return Error(Format("expected %d arguments, got %d", placeholders, args.size()));
  }
  return Error();
}

// Reads the vacuum mode; this is also the first read of the file, so it fails for a file that is
// not a database or that another connection holds locked beyond the busy time-out.
Error readAutoVacuum(sqlite3* db, int& mode) {
  Statement stmt;
  if (sqlite3_prepare_v2(db, "PRAGMA auto_vacuum;", -1, stmt.out(), nullptr) != SQLITE_OK) {
    return sqliteError(db);
  }
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return sqliteError(db);
  mode = sqlite3_column_int(stmt.get(), 0);
  return Error();
}

constexpr int kAutoVacuumIncremental = 2;

class SqliteService final : public Service {
 public:
  // Only stores the configuration; no file is opened before Init.
  explicit SqliteService(Config config) : config_(std::move(config)) {}
  ~SqliteService() override {
    // Unlike sqlite3_close, the v2 form does not refuse while statements are open, which suits a
    // destructor that cannot report a failure.
    if (db_) sqlite3_close_v2(db_);
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (!db_) return Error();
    // A refused close, for example while a statement is still open, keeps db_ set, so the caller
    // can try again. Closing a service that is not open succeeds.
    if (sqlite3_close(db_) != SQLITE_OK) {
      Error cause = sqliteError(db_);
      return Error(Format("failed to close connection : %+v", cause), cause);
    }
    db_ = nullptr;
    return Error();
  }

  Error Init() override {
    // Init on an open service reopens it. The old connection is closed before the lock is taken
    // below, since open() and Close() lock the same non-recursive mutex.
    if (open()) {
      if (Error e = Close(); e) {
        return Error(Format("failed to close database connection for config : %+v with error : %+v",
                            config_, e),
                     e);
      }
    }
    if (config_.DBName.empty()) {
      return Error(Format("database connection to config : %+v is not available", config_));
    }
    std::lock_guard lock(mu_);
    auto fail = [&](const Error& cause) {
      return Error(Format("failed to initilaize database connection for config : %+v with "
                          "error : %+v",
                          config_, cause),
                   cause);
    };
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(config_.DBName.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK || db == nullptr) {
      // SQLite may hand back a connection even when opening failed; its message is copied before
      // the close, which accepts a null pointer too.
      Error cause(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close(db);
      return fail(cause);
    }
    // Set before the first read, so that read already waits for a lock held by another connection.
    sqlite3_busy_timeout(db, static_cast<int>(config_.BusyTimeout.count()));
    int mode = 0;
    if (Error e = readAutoVacuum(db, mode); e) {
      sqlite3_close(db);
      return fail(e);
    }
    // Setting the mode costs a write transaction on every open, and on a database that already
    // has tables it can no longer change anything but full <-> incremental; so the statement is
    // issued only when the file is not incremental yet. Its outcome does not matter.
    if (mode != kAutoVacuumIncremental) {
      sqlite3_exec(db, "PRAGMA auto_vacuum = INCREMENTAL;", nullptr, nullptr, nullptr);
    }
    // Published only after the first read succeeded, so a failed Init leaves the service closed.
    db_ = db;
    return Error();
  }

  const Config& config() const override { return config_; }

  Error Select(const SelectStatement& s, RowSink& sink) override {
    if (!open()) return Error(std::string(kClosedError));
    std::string sql = "SELECT * FROM " + sqlIdentifier(s.table);
    std::vector<const SqlValue*> binds;
    if (!s.where.empty()) {
      sql += " WHERE ";
      if (Error e = expandPlaceholders(s.where, s.args, sql, binds); e) return e;
    }
    if (!s.order.empty()) {
      sql += " ORDER BY ";
      sql += s.order;
    }
    // Declared outside the condition because binds keeps a pointer to it until prepare has run. A
    // limit of zero or less means no limit. The order text is inserted as written and must be
    // valid SQL.
    SqlValue limit = SqlValue::Integer(s.limit);
    if (s.limit > 0) {
      sql += " LIMIT ?";
      binds.push_back(&limit);
    }
    Statement stmt;
    if (Error e = prepare(sql, binds, stmt); e) return e;
    int count = sqlite3_column_count(stmt.get());
    std::vector<std::string> names;
    names.reserve(count);
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(stmt.get(), i);
      names.emplace_back(name ? name : "");
    }
    // The sink learns the column names once before the first row, also when there are no rows;
    // SELECT * leaves the column order to the table.
    sink.Columns(names);
    std::vector<SqlValue> values(count);
    for (;;) {
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) return Error();
      if (rc != SQLITE_ROW) return sqliteError(db_);
      for (int i = 0; i < count; ++i) values[i] = ColumnValue(stmt.get(), i);
      // An error from the sink ends the reading and is returned as it is; the same vector is
      // refilled for the next row.
      if (Error e = sink.Row(values); e) return e;
    }
  }

  Error Update(const UpdateStatement& u) override {
    if (!open()) return Error(std::string(kClosedError));
    // Nothing to set is success, and is decided before the key is looked at.
    if (u.set.empty()) return Error();
    std::string sql = "UPDATE " + sqlIdentifier(u.table) + " SET ";
    std::vector<const SqlValue*> binds;
    for (size_t i = 0; i < u.set.size(); ++i) {
      if (i) sql += ", ";
      sql += sqlIdentifier(u.set[i].first) + " = ?";
      binds.push_back(&u.set[i].second);
    }
    sql += " WHERE ";
    // Without a key the statement would have no condition to pick its row, so it is refused before
    // it is prepared.
    if (u.key.empty()) return Error(Format("table %s has no primary key", u.table));
    for (size_t i = 0; i < u.key.size(); ++i) {
      if (i) sql += " AND ";
      sql += sqlIdentifier(u.key[i].first) + " = ?";
      binds.push_back(&u.key[i].second);
    }
    Statement stmt;
    if (Error e = prepare(sql, binds, stmt); e) return e;
    // A key that matches no row also ends in SQLITE_DONE and counts as success.
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) return sqliteError(db_);
    return Error();
  }

  // All or nothing: the first failing update rolls back those before it. The error is built before
  // ROLLBACK runs, so the rollback cannot replace its message.
  Error UpdateAll(const std::vector<UpdateStatement>& statements) override {
    if (!open()) return Error(std::string(kClosedError));
    if (Error e = exec("BEGIN"); e) return e;
    for (const UpdateStatement& u : statements) {
      if (Error e = Update(u); e) {
        (void)exec("ROLLBACK");
        return e;
      }
    }
    if (Error e = exec("COMMIT"); e) {
      // A COMMIT that failed on a busy lock leaves the transaction open.
      (void)exec("ROLLBACK");
      return e;
    }
    return Error();
  }

 private:
  bool open() {
    std::lock_guard lock(mu_);
    return db_ != nullptr;
  }

  Error exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqliteError(db_);
    return Error();
  }

  Error prepare(const std::string& sql, const std::vector<const SqlValue*>& binds,
                Statement& stmt) {
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), stmt.out(), nullptr) !=
        SQLITE_OK) {
      return sqliteError(db_);
    }
    for (size_t i = 0; i < binds.size(); ++i) {
      // Binds are numbered from 1 while the vector counts from 0.
      if (BindValue(stmt.get(), static_cast<int>(i + 1), *binds[i]) != SQLITE_OK) {
        return sqliteError(db_);
      }
    }
    return Error();
  }

  Config config_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Service> NewService(Config config) {
  return std::make_unique<SqliteService>(std::move(config));
}

// Returns a service that is still closed; SQLInit or Init has to follow.
std::unique_ptr<Service> NewStatusDB() { return NewService(Config{std::string(kStatusDBPath)}); }

// Up to three attempts, with 7 s before the second and 14 s before the third, so a lasting failure
// takes 21 s of waiting. The first success ends it, otherwise the last error is returned.
Error WithRetries(const std::function<Error()>& attempt) {
  Error err;
  for (int n = 0; n < 3; ++n) {
    if (n > 0) platform::Sleep(std::chrono::seconds(7 * n));
    err = attempt();
    if (!err) return err;
  }
  return err;
}

Error SQLInit(Service& service) {
  return WithRetries([&] { return service.Init(); });
}

Error SQLClose(Service& service) {
  return WithRetries([&] { return service.Close(); });
}

}  // namespace tarvex::store
