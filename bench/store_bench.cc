// One package status write as the program makes it (open, vacuum pragma, update, close) through
// the status database service, against the same statements on the bare SQLite C API, in one run.
// Every iteration writes a changed value, since an update to identical values costs no I/O.
//
//   store_bench [rounds]   (run from a folder on the disk to measure; default 1000 rounds)
//
// The bare forms: "direct, read-first" issues exactly the service's statements (the vacuum mode
// is read and set only when it differs); "direct, always-set" sets the mode on every open, which
// costs a write transaction and its syncs even when the mode is already incremental.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/database.h"
#include "testing/agent_core.h"

namespace {

namespace fs = std::filesystem;
using tarvex::store::PackageInstallationStatus;

std::string dbPath;
long counter = 0;

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
}

void directCycle(bool readFirst) {
  sqlite3* db = nullptr;
  check(
      sqlite3_open_v2(dbPath.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr),
      db);
  sqlite3_busy_timeout(db, 5000);
  int mode = 0;
  if (readFirst) {
    sqlite3_stmt* read = nullptr;
    check(sqlite3_prepare_v2(db, "PRAGMA auto_vacuum;", -1, &read, nullptr), db);
    check(sqlite3_step(read), db);
    mode = sqlite3_column_int(read, 0);
    sqlite3_finalize(read);
  }
  if (!readFirst || mode != 2) {
    sqlite3_exec(db, "PRAGMA auto_vacuum = INCREMENTAL;", nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* update = nullptr;
  check(sqlite3_prepare_v2(db,
                           "UPDATE \"package_installation_statuses\" SET \"status\" = ?, "
                           "\"stack_trace\" = ?, \"timestamp_utc\" = ? WHERE "
                           "\"manifest_version\" = ? AND \"name\" = ?",
                           -1, &update, nullptr),
        db);
  std::string trace = "attempt " + std::to_string(++counter);
  sqlite3_bind_text(update, 1, "INSTALL_FAILURE", -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(update, 2, trace.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(update, 3, "2024-05-01 10:20:30.5+00:00", -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(update, 4, "1.2.3", -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(update, 5, "pkg", -1, SQLITE_TRANSIENT);
  check(sqlite3_step(update), db);
  sqlite3_finalize(update);
  check(sqlite3_close(db), nullptr);
}

void serviceCycle() {
  PackageInstallationStatus p;
  p.ManifestVersion = "1.2.3";
  p.Name = "pkg";
  p.Status = "INSTALL_FAILURE";
  p.StackTrace = "attempt " + std::to_string(++counter);
  p.TimestampUTC = *tarvex::Time::Parse("2024-05-01 10:20:30.5+00:00");
  auto db = tarvex::store::NewService(tarvex::store::Config{dbPath});
  if (tarvex::Error e = tarvex::store::SQLInit(*db); e) throw std::runtime_error(e.message());
  if (tarvex::Error e = tarvex::store::SQLSet(*db, p); e) throw std::runtime_error(e.message());
  if (tarvex::Error e = tarvex::store::SQLClose(*db); e) throw std::runtime_error(e.message());
}

struct Variant {
  const char* name;
  void (*cycle)();
  std::vector<double> micros;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  fs::path dir = fs::current_path() / "store_bench_db";
  fs::remove_all(dir);
  fs::create_directories(dir);
  dbPath = (dir / "agent_packages_status.db").string();
  {
    // The first open of the empty file makes it incremental, then the agent core adds its
    // tables and rows, as on an endpoint.
    auto db = tarvex::store::NewService(tarvex::store::Config{dbPath});
    if (db->Init() || db->Close()) return 1;
    tarvex::store::InstallationStatus inst;
    inst.Version = "1.2.3";
    tarvex::testing::AgentCoreDb core(dbPath);
    tarvex::Error e =
        core.StageInstallation(inst, {tarvex::testing::StagedPackage("1.2.3", "pkg")});
    if (e) {
      std::cerr << e.message() << "\n";
      return 1;
    }
  }

  Variant variants[] = {
      {"service", serviceCycle, {}},
      {"direct, read-first", [] { directCycle(true); }, {}},
      {"direct, always-set", [] { directCycle(false); }, {}},
  };
  // Interleaved, rotating the order each round, so that load and disk drift hit all alike.
  for (int round = -20; round < rounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      Variant& v = variants[(round + 60 + k) % 3];
      auto start = std::chrono::steady_clock::now();
      v.cycle();
      std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
      if (round >= 0) v.micros.push_back(took.count());
    }
  }

  std::cout << std::fixed << std::setprecision(0) << "one status write (open, vacuum pragma, "
            << "update, close), " << rounds << " interleaved rounds\n"
            << "variant                 median us    mean us\n";
  for (const Variant& v : variants) {
    std::cout << std::left << std::setw(22) << v.name << std::right << std::setw(11)
              << median(v.micros) << std::setw(11) << mean(v.micros) << "\n";
  }
  double service = median(variants[0].micros);
  std::cout << std::setprecision(2)
            << "service / direct with the same statements: " << service / median(variants[1].micros)
            << " (goal: at most 1.2)\n"
            << "service / direct setting the mode on every open: "
            << service / median(variants[2].micros) << "\n";
  fs::remove_all(dir);
  return 0;
}
