#pragma once

// The status database shared with the agent core, reached through a small record-oriented
// service, and the retrying wrappers every caller goes through.
//
// Each status operation takes a fresh service, opens it (SQLInit), runs one query or one update
// and closes it (SQLClose) on every way out, so the file is held only for moments while the agent
// core may be using it too. A service is used from one thread at a time; its lock guards only
// opening and closing.
//
// Tables and columns come only from the record definitions (records.h); conditions and orders
// are the program's own texts with "?" placeholders, and every value is bound as a parameter.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "store/records.h"

namespace tarvex::store {

// One column value as read from a row or bound to a placeholder.
struct SqlValue {
  enum class Kind { kNull, kInteger, kReal, kText, kBlob };
  Kind kind = Kind::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob

  static SqlValue Integer(std::int64_t v) { return SqlValue{Kind::kInteger, v, 0, {}}; }
  static SqlValue Real(double v) { return SqlValue{Kind::kReal, 0, v, {}}; }
  static SqlValue Text(std::string v) { return SqlValue{Kind::kText, 0, 0, std::move(v)}; }
  static SqlValue Blob(std::string v) { return SqlValue{Kind::kBlob, 0, 0, std::move(v)}; }
};

// Field <-> column conversions. Texts are stored as text, integers and booleans (0/1) as
// integers, times in the database text form ("2024-05-01 10:20:30.5+00:00"), a status as its
// text, install variables as the JSON bytes of the map ("null" when absent).
// Reading: NULL gives the field's zero value, except that a status reads "FAILURE" and install
// variables an empty, present map. A value that does not fit the field is an error.
SqlValue ToSqlValue(const std::string& v);
SqlValue ToSqlValue(std::int64_t v);
SqlValue ToSqlValue(bool v);
SqlValue ToSqlValue(const Time& v);
SqlValue ToSqlValue(const Status& v);
SqlValue ToSqlValue(const InstallVariables& v);
Error FromSqlValue(const SqlValue& v, std::string& out);
Error FromSqlValue(const SqlValue& v, std::int64_t& out);
Error FromSqlValue(const SqlValue& v, bool& out);
Error FromSqlValue(const SqlValue& v, Time& out);
Error FromSqlValue(const SqlValue& v, Status& out);
Error FromSqlValue(const SqlValue& v, InstallVariables& out);

inline constexpr std::string_view kScanInstallVariablesError = "Failed to scan Install Variables";

// An argument for one placeholder. A list expands its placeholder into one placeholder per
// element, so "status IN (?)" with a list of four matches any of the four (an empty list matches
// nothing).
class Arg {
 public:
  Arg(std::string v) : values_{SqlValue::Text(std::move(v))} {}  // NOLINT
  Arg(const char* v) : Arg(std::string(v)) {}                    // NOLINT
  Arg(std::string_view v) : Arg(std::string(v)) {}               // NOLINT
  Arg(std::int64_t v) : values_{SqlValue::Integer(v)} {}         // NOLINT
  Arg(int v) : Arg(static_cast<std::int64_t>(v)) {}              // NOLINT
  Arg(const std::vector<std::string>& list);                     // NOLINT

  bool list() const { return list_; }
  const std::vector<SqlValue>& values() const { return values_; }

 private:
  std::vector<SqlValue> values_;
  bool list_ = false;
};

struct Config {
  std::string DBName;
  // How long a statement waits for a lock another connection holds. Not part of the printed form.
  std::chrono::milliseconds BusyTimeout{5000};

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("DBName", "DBName", s.DBName);
  }
};

struct SelectStatement {
  std::string_view table;
  std::string_view where;  // may be empty
  std::vector<Arg> args;
  std::string_view order;  // may be empty
  int limit = 0;           // 0 or less: no limit
};

struct UpdateStatement {
  std::string_view table;
  std::vector<std::pair<std::string, SqlValue>> set;
  std::vector<std::pair<std::string, SqlValue>> key;
};

// Receives a query's rows: first the result's column names, then each row's values in that order.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void Columns(const std::vector<std::string>& names) = 0;
  virtual Error Row(const std::vector<SqlValue>& values) = 0;
};

namespace dbdetail {

template <class T>
constexpr bool kIsColumnType =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, Time> || std::is_same_v<T, Status> || std::is_same_v<T, InstallVariables>;

template <class T>
bool IsZeroValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return v == 0;
  else if constexpr (std::is_same_v<T, Time>)
    return v.IsZero();
  else if constexpr (std::is_same_v<T, InstallVariables>)
    return !v.present();
  else
    return v.empty();
}

template <class List>
bool Contains(const List& list, std::string_view name) {
  for (std::string_view n : list) {
    if (n == name) return true;
  }
  return false;
}

// The column of each field in Fields() order; empty for fields without a column.
template <class R>
const std::vector<std::string>& ColumnsOf() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> out;
    R probe{};
    R::Fields(probe, [&](std::string_view name, std::string_view, auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      bool stored = !Contains(R::kNotStored, name);
      if (stored && !kIsColumnType<M>) {
        // A field the database layer cannot store would otherwise be skipped without a word.
        throw std::logic_error(Format("%s.%s has no column type", R::kTable, name));
      }
      out.push_back(stored ? ColumnName(name) : std::string());
    });
    return out;
  }();
  return columns;
}

Error ScanError(size_t index, const std::string& column, Error cause);

template <class R>
class RecordSink final : public RowSink {
 public:
  void Columns(const std::vector<std::string>& names) override {
    const auto& columns = ColumnsOf<R>();
    resultIndex_.assign(columns.size(), -1);
    for (size_t f = 0; f < columns.size(); ++f) {
      if (columns[f].empty()) continue;
      for (size_t c = 0; c < names.size(); ++c) {
        if (names[c] == columns[f]) {
          resultIndex_[f] = static_cast<int>(c);
          break;
        }
      }
    }
  }

  Error Row(const std::vector<SqlValue>& values) override {
    const auto& columns = ColumnsOf<R>();
    R record{};
    size_t f = 0;
    Error err;
    R::Fields(record, [&](std::string_view, std::string_view, auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      size_t field = f++;
      if constexpr (kIsColumnType<M>) {
        int c = resultIndex_[field];
        if (err || c < 0) return;
        if (Error e = FromSqlValue(values[c], member); e) {
          err = ScanError(static_cast<size_t>(c), columns[field], e);
        }
      }
    });
    if (err) return err;
    rows_.push_back(std::move(record));
    return Error();
  }

  std::vector<R> take() { return std::move(rows_); }

 private:
  std::vector<int> resultIndex_;
  std::vector<R> rows_;
};

// Calls fn(fieldName, column, value, isZero) for each stored field of `record`, in Fields()
// order: the one walk from a record to its columns.
template <class R, class Fn>
void ForEachColumn(const R& record, Fn&& fn) {
  const auto& columns = ColumnsOf<R>();
  size_t f = 0;
  R::Fields(const_cast<R&>(record), [&](std::string_view name, std::string_view, const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    size_t field = f++;
    if constexpr (kIsColumnType<M>) {
      if (columns[field].empty()) return;
      fn(name, columns[field], ToSqlValue(m), IsZeroValue(m));
    }
  });
}

// The primary key always goes into the condition, even when empty, so an update can never reach
// rows other than the record's own. Fields named in `alwaysWritten` are set even when empty.
template <class R>
UpdateStatement UpdateOf(const R& record,
                         std::initializer_list<std::string_view> alwaysWritten = {}) {
  UpdateStatement u;
  u.table = R::kTable;
  ForEachColumn(record,
                [&](std::string_view name, const std::string& column, SqlValue value, bool isZero) {
                  if (Contains(R::kPrimaryKey, name)) {
                    u.key.emplace_back(column, std::move(value));
                  } else if (!isZero || Contains(alwaysWritten, name)) {
                    u.set.emplace_back(column, std::move(value));
                  }
                });
  return u;
}

}  // namespace dbdetail

// The database service. Operations on an unopened service fail; nothing is logged here.
class Service {
 public:
  virtual ~Service() = default;

  // Closes the connection, if any, and forgets it. Failure: "failed to close connection : %+v".
  virtual Error Close() = 0;

  // Replaces `out` with the rows of R's table matching `where` (one "?" bound to `arg`), at most
  // `limit` when limit > 0, in table order. On failure `out` is left empty.
  template <class R>
  Error GetWhere(int limit, std::string_view where, Arg arg, std::vector<R>& out) {
    return GetWhereOrderByWithMultipleArgs(limit, std::string_view(), out, where, std::move(arg));
  }

  // As GetWhere, ordered by `order`, with one argument per placeholder of `where`.
  template <class R, class... A>
  Error GetWhereOrderByWithMultipleArgs(int limit, std::string_view order, std::vector<R>& out,
                                        std::string_view where, A&&... args) {
    SelectStatement s{R::kTable, where, {Arg(std::forward<A>(args))...}, order, limit};
    dbdetail::RecordSink<R> sink;
    out.clear();
    if (Error e = Select(s, sink); e) return e;
    out = sink.take();
    return Error();
  }

  // Opens the connection (reopening an open one). On success the file answered a read and its
  // vacuum mode was asked to be incremental.
  virtual Error Init() = 0;

  // Updates the row with the record's primary key, writing only the fields that are not empty
  // (empty text, zero, false, zero time, absent map leave their columns alone). A key that no row
  // has writes nothing and succeeds; a row is never inserted.
  template <class R>
  Error Set(const R& record) {
    return Update(dbdetail::UpdateOf(record));
  }
  // As Set, but the fields named in `alwaysWritten` are written even when empty (a status that
  // must not keep the error texts of an earlier one).
  template <class R>
  Error SetWith(const R& record, std::initializer_list<std::string_view> alwaysWritten) {
    return Update(dbdetail::UpdateOf(record, alwaysWritten));
  }

  // As Set for each record, in one transaction: all rows are written or none is. One commit
  // instead of one per row, which is what many status rows written together cost.
  template <class R>
  Error SetAll(const std::vector<R>& records) {
    std::vector<UpdateStatement> updates;
    updates.reserve(records.size());
    for (const R& record : records) updates.push_back(dbdetail::UpdateOf(record));
    return UpdateAll(updates);
  }

  virtual const Config& config() const = 0;

  // The statements the operations above reduce to.
  virtual Error Select(const SelectStatement& statement, RowSink& sink) = 0;
  virtual Error Update(const UpdateStatement& statement) = 0;
  // Between "BEGIN" and "COMMIT"; the first failure rolls every update back and is returned.
  virtual Error UpdateAll(const std::vector<UpdateStatement>& statements) = 0;
};

// A fresh, unopened service on SQLite.
std::unique_ptr<Service> NewService(Config config);

// The status database, relative to the working folder (the program's folder under the agent
// root).
inline constexpr std::string_view kStatusDBPath = "../db/agent_packages_status.db";
std::unique_ptr<Service> NewStatusDB();

// Runs `attempt` up to three times, waiting 0, 7 and 14 s (through the clock seam) before the
// attempts; returns at the first success, else the last error.
Error WithRetries(const std::function<Error()>& attempt);

Error SQLInit(Service& service);
Error SQLClose(Service& service);

template <class R>
Error SQLGetWhere(Service& service, int limit, std::string_view where, const Arg& arg,
                  std::vector<R>& out) {
  return WithRetries([&] { return service.GetWhere(limit, where, arg, out); });
}

template <class R>
Error SQLSet(Service& service, const R& record) {
  return WithRetries([&] { return service.Set(record); });
}

template <class R>
Error SQLSetAll(Service& service, const std::vector<R>& records) {
  return WithRetries([&] { return service.SetAll(records); });
}

template <class R, class... A>
Error SQLGetWhereOrderByWithMultipleArgs(Service& service, int limit, std::string_view order,
                                         std::vector<R>& out, std::string_view where,
                                         const A&... args) {
  return WithRetries(
      [&] { return service.GetWhereOrderByWithMultipleArgs(limit, order, out, where, args...); });
}

}  // namespace tarvex::store
