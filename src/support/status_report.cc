/*
 * Gathers the rows of one installation from the SQLite status database into a StatusReport.
 * ReadStatus opens a ReadOnlyDatabase that lives for that one call and runs four queries through
 * Select inside a single read transaction. The installations are read first, because the version
 * chosen from them is the key for the package and profile queries. An error in any step ends the
 * read at once, so the caller gets either a full report or one message.
 */
#include "support/status_report.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/format.h"
#include "store/database.h"
#include "store/sqlite_values.h"

namespace tarvex::support {
namespace {

namespace fs = std::filesystem;

// ---- reading -------------------------------------------------------------------------------

class ReadOnlyDatabase {
 public:
  ReadOnlyDatabase() = default;
  // Also runs after an Open that stopped partway, when db_ may be null or hold no transaction; the
  // result of the ROLLBACK is ignored because there is then nothing to end.
  ~ReadOnlyDatabase() {
    if (db_ != nullptr) {
      // A read transaction holds nothing worth keeping; ending it releases the shared lock.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db_);
    }
  }
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  Error Open(const StatusQuery& query) {
    path_ = query.DatabasePath;
    timeout_ = query.BusyTimeout;
    std::error_code ec;
    if (!fs::is_regular_file(path_, ec)) {
      return Error(Format("no status database at %s", path_));
    }
    // Read-only: SQLite neither makes a journal nor rolls back one another process left, and
    // without SQLITE_OPEN_CREATE a vanished file is not made anew.
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    // SQLite usually hands back a handle even when the open fails; it stays in db_ so that failure
    // can take its message and the destructor can close it.
    if (rc != SQLITE_OK) return failure(rc);
    // Set before BEGIN so that it covers every later statement. A plain BEGIN is deferred and
    // takes no lock, so a writer that shuts readers out is met in the first Select, not here.
    sqlite3_busy_timeout(db_, static_cast<int>(timeout_.count()));
    // One read transaction for every query, so the rows agree with each other.
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return failure(sqlite3_extended_errcode(db_));
    }
    return Error();
  }

  // Runs one query and turns its rows into records of type R. The caller's vector is assigned
  // after the last row has been read, so on an error it keeps what it had.
  template <class R>
  Error Select(const std::string& sql, const std::vector<std::string>& args, std::vector<R>& out) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      return failure(sqlite3_extended_errcode(db_));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    for (std::size_t i = 0; i < args.size(); ++i) {
      store::BindValue(stmt.get(), static_cast<int>(i + 1), store::SqlValue::Text(args[i]));
    }
    store::dbdetail::RecordSink<R> sink;
    const int count = sqlite3_column_count(stmt.get());
    std::vector<std::string> names;
    names.reserve(count);
    for (int i = 0; i < count; ++i) names.emplace_back(sqlite3_column_name(stmt.get(), i));
    sink.Columns(names);
    std::vector<store::SqlValue> values(count);
    for (;;) {
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return failure(sqlite3_extended_errcode(db_));
      for (int i = 0; i < count; ++i) values[i] = store::ColumnValue(stmt.get(), i);
      if (Error e = sink.Row(values); e) {
        return Error(
            Format("the status database %s holds a row that cannot be read: %v", path_, e));
      }
    }
    out = sink.take();
    return Error();
  }

 private:
  Error failure(int rc) const {
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // The low byte is the primary result code, so extended codes land in the same case:
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
    switch (rc & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return Error(
            Format("the status database %s is locked by another process (waited %d ms); "
                   "try again",
                   path_, timeout_.count()));
      case SQLITE_NOTADB:
      case SQLITE_CORRUPT:
        return Error(Format("%s is not a readable status database: %s", path_, why));
      default:
        // A missing table has no code of its own: SQLite reports the general SQLITE_ERROR, so the
        // message text is what tells a foreign database from a failed read.
        if (why.starts_with("no such table")) {
          return Error(Format("%s is not a status database: %s", path_, why));
        }
        return Error(Format("the status database %s cannot be read: %s", path_, why));
    }
  }

  sqlite3* db_ = nullptr;
  std::string path_;
  std::chrono::milliseconds timeout_{0};
};

PackageGroup GroupOf(const store::PackageInstallationStatus& row) {
  // Tested before the type, so an LRP or vendor row that is only downloaded still lands in the
  // download-only group.
  if (row.Operation == store::kOperationDownload) return PackageGroup::kDownloadOnly;
  if (row.Type == store::kTypeLRP || row.Type == store::kTypeSRP) {
    return PackageGroup::kStopRequired;
  }
  if (row.Type == store::kTypeVendor) return PackageGroup::kVendor;
  return PackageGroup::kOrdinary;
}

// Names at most ten versions to keep the error line short: 12 installations give ten versions and
// then " and 2 more".
std::string Versions(const std::vector<store::InstallationStatus>& all) {
  std::string out;
  for (std::size_t i = 0; i < all.size() && i < 10; ++i) {
    out += (i ? ", " : "") + all[i].Version;
  }
  if (all.size() > 10) out += Format(" and %d more", all.size() - 10);
  return out;
}

}  // namespace

const char* GroupName(PackageGroup group) {
  switch (group) {
    case PackageGroup::kStopRequired:
      return "stop-required";
    case PackageGroup::kOrdinary:
      return "ordinary";
    case PackageGroup::kVendor:
      return "vendor";
    case PackageGroup::kDownloadOnly:
      return "download-only";
  }
  return "";
}

std::string InProgressMeaning(std::int64_t inProgress) {
  if (inProgress == store::kInProgressComplete) return "complete";
  if (inProgress == store::kInProgressCoreFile) return "updating a core file";
  return "idle";
}

Result<StatusReport> ReadStatus(const StatusQuery& query) {
  ReadOnlyDatabase db;
  if (Error e = db.Open(query); e) return e;
  StatusReport report;
  report.DatabasePath = query.DatabasePath;

  std::vector<store::InstallationStatus> all;
  // Rowid order stands for staging order, so descending puts the newest installation at
  // all.begin(), where an empty query.Version picks it.
  if (Error e = db.Select("SELECT * FROM installation_statuses ORDER BY rowid DESC", {}, all); e) {
    return e;
  }
  auto chosen = query.Version.empty() ? all.begin()
                                      : std::find_if(all.begin(), all.end(), [&](const auto& i) {
                                          return i.Version == query.Version;
                                        });
  // An empty table makes begin() equal end(), so this also catches the case where no version was
  // asked for.
  if (chosen == all.end()) {
    if (all.empty()) return Error(Format("no installation in %s", query.DatabasePath));
    return Error(Format("no installation %s in %s (it holds %s)", query.Version, query.DatabasePath,
                        Versions(all)));
  }
  report.Installation = *chosen;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it != chosen) report.Others.push_back(std::move(*it));
  }

  std::vector<store::PackageInstallationStatus> packages;
  if (Error e = db.Select(
          "SELECT * FROM package_installation_statuses WHERE manifest_version = ? ORDER BY rowid",
          {report.Installation.Version}, packages);
      e) {
    return e;
  }
  report.Packages.reserve(packages.size());
  // Braced initializers are evaluated left to right, so GroupOf reads the row before it is moved
  // from.
  for (auto& row : packages) report.Packages.push_back({GroupOf(row), std::move(row)});
  // Stable, so rows of one group keep their rowid order; the groups sort by the order of the
  // PackageGroup enumerators.
  std::stable_sort(report.Packages.begin(), report.Packages.end(),
                   [](const PackageEntry& a, const PackageEntry& b) { return a.Group < b.Group; });

  if (Error e = db.Select(
          "SELECT * FROM profile_installation_statuses WHERE manifest_version = ? ORDER BY rowid",
          {report.Installation.Version}, report.Profiles);
      e) {
    return e;
  }
  std::vector<store::TarvexStatus> own;
  if (Error e = db.Select("SELECT * FROM tarvex_statuses WHERE application_name = ?",
                          {std::string(store::kTarvexApplicationName)}, own);
      e) {
    return e;
  }
  if (!own.empty()) report.Program = own.front();
  return report;
}

}  // namespace tarvex::support
