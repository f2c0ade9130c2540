// `tarvex-tool status --log` on what a busy endpoint holds: a status database with 10,000 package
// rows for the installation asked about (and other installations beside it), and a log of about
// 100 MB rotated five times at its 20 MB limit, four backups gzip-compressed and one left plain
// by a crash. The installation's own run takes about a fifth of the log and spans a rotation.
//
// The same answer by hand, as support engineers get it today: the sqlite3 shell for the rows and
// zgrep over the backups and the log for the transaction's lines. Both take turns in one run; the
// best of the runs is printed with their ratio and the goal of under 1 s for ours. Google
// Benchmark times the parts.
//
//   status_bench [google benchmark flags]

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lcg.h"
#include "platform/process_info.h"
#include "support/log_lines.h"
#include "support/status_report.h"
#include "testing/agent_core.h"
#include "worker.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvex;

constexpr int kPackages = 10000;
// The log's size is counted before compression, over the backups and the current log together.
// kRotateBytes likewise limits the plain text of one file.
constexpr std::size_t kLogBytes = 100'000'000;
constexpr std::size_t kRotateBytes = 20'000'000;
constexpr char kVersion[] = "7.3.0";
constexpr char kTxn[] = "7c1e4b2a-59f0-4d33-8a61-2f0e9b7d4c15";
constexpr double kGoalSeconds = 1.0;

// A static inside a function that hands out a reference: main assigns the folder through it, and
// dbPath() and logPath() build on it. Until that assignment the path is empty, so nothing may ask
// for either path earlier.
fs::path& dir() {
  static fs::path d;
  return d;
}
std::string dbPath() { return (dir() / "db" / "agent_packages_status.db").string(); }
std::string logPath() { return (dir() / "tarvex" / "platform-tarvex.log").string(); }

// Accepts SQLITE_DONE as well as SQLITE_OK because a finished INSERT reports DONE from
// sqlite3_step, while open, exec and prepare report OK. Anything else ends the process at once.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

void makeDatabase() {
  testing::AgentCoreDb core(dbPath());
  if (Error e = core.CreateSchema(); e) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    std::exit(1);
  }
  // The schema comes from the test helper, but the rows go in over a plain connection so that one
  // prepared statement can be reused. The BEGIN below is closed by the COMMIT sent with the last
  // insert; without it each of the 10,000 rows would be a commit of its own.
  sqlite3* db = nullptr;
  check(sqlite3_open(dbPath().c_str(), &db), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  // Versions 7.2.0 to 7.2.18 are the neighbours; the twentieth, v == 19, gets kVersion and kTxn
  // and is the one the benchmarks ask for. Only that one gets package rows.
  for (int v = 0; v < 20; ++v) {
    const std::string version = v == 19 ? kVersion : "7.2." + std::to_string(v);
    const std::string txn = v == 19 ? kTxn : "txn-" + std::to_string(v);
    check(
        sqlite3_exec(db,
                     ("INSERT INTO installation_statuses (version, status, transaction_id, "
                      "manifest_type_version, agent_timestamp_utc) VALUES ('" +
                      version + "', 'COMPLETED', '" + txn + "', 'v2', '2024-05-01 10:20:30+00:00')")
                         .c_str(),
                     nullptr, nullptr, nullptr),
        db);
  }
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO package_installation_statuses (manifest_version, name, "
                           "type, status, error_code, sub_error_code, stack_trace, timestamp_utc, "
                           "installer_path, installer_logs) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr),
        db);
  const char* types[] = {"agent", "LRP", "package-vendor", "SRP"};
  for (int i = 0; i < kPackages; ++i) {
    // Matches packages 7, 57, 107 and so on up to 9957, which makes 200 failures. Their trace
    // holds a line break, so the table also has to deal with text of more than one line.
    const bool failed = i % 50 == 7;
    const std::string name = "package-" + std::to_string(i);
    const std::string trace =
        failed ? "Download | ChecksumValidationFailed | TXFileOperationChecksumError : Error while "
                 "validating Checksum for operation: {Type:File Action:Add Name:payload.bin}\n"
                 "second line of the text"
               : "";
    // One row in four carries 2,000 bytes, about 5 MB over the table. As i % 4 also picks the
    // type, these are exactly the "package-vendor" rows.
    const std::string logs = i % 4 == 2 ? std::string(2000, 'l') : "";
    sqlite3_bind_text(insert, 1, kVersion, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, types[i % 4], -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, failed ? "INSTALL_FAILURE" : "INSTALL_SUCCESS", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, failed ? "Err_Tarvex_Internal" : "", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, failed ? "Err_Tarvex_InstallFailure" : "", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, trace.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 8, "2024-05-01 10:21:30.25+00:00", -1, SQLITE_STATIC);
    // The joined path is a temporary that is gone after this statement, before sqlite3_step reads
    // the value, so SQLite must take its own copy (SQLITE_TRANSIENT). SQLITE_STATIC is used only
    // for string literals and the entries of types, which outlive the statement.
    sqlite3_bind_text(insert, 9, ("C:\\Quillstream\\packages\\" + name + ".zip").c_str(), -1,
                      SQLITE_TRANSIENT);
    // Bound as a blob with an explicit length. For rows without logs the pointer is still not
    // null, so the column holds an empty blob and not NULL.
    sqlite3_bind_blob(insert, 10, logs.data(), static_cast<int>(logs.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db);
    // A stepped statement must be reset before it can be bound and run again. The old bindings
    // survive a reset, but all ten are overwritten on each pass.
    sqlite3_reset(insert);
  }
  // Finalized before the connection is closed, since sqlite3_close refuses with SQLITE_BUSY while
  // a prepared statement is still open.
  sqlite3_finalize(insert);
  check(sqlite3_exec(db,
                     "INSERT INTO tarvex_statuses (application_name, in_progress) VALUES "
                     "('Tarvex', 1); COMMIT",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_close(db);
}

// Runs of the program one after the other, each a process start and its transaction's lines;
// the run asked about is the eighth, and the largest.
void makeLog() {
  const char* messages[] = {
      "After finalize :: Filepath : ../config/platform_agent_core_cfg.json :: Size : 215 :: "
      "Checksum : 8bcb45ce1a92af62f5c87fd174a7b9a5",
      "Performing Action Stop on QuillstreamManager service.",
      "Removing /opt/Quillstream/packages/sample-vendor File", "Processing profiles started"};
  // The seed is fixed, and it drives both the choice of message and the fractions of a second.
  Lcg r{42};
  std::vector<fs::path> files;
  std::string chunk;
  std::size_t total = 0;
  int second = 0;
  // Writes the collected text as one log file and empties the buffer. The number in a backup's
  // name is the count of files written before it (00, 01, 02), so the names sort in the order of
  // rotation; the last call takes the current log's name instead.
  auto flush = [&](bool last) {
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2024-05-06T07-%02zu-00.000", files.size());
    fs::path file = last ? fs::path(logPath())
                         : dir() / "tarvex" / ("platform-tarvex-" + std::string(stamp) + ".log");
    if (last || files.size() == 2) {
      std::ofstream(file, std::ios::binary) << chunk;  // the current log, and a crash's backup
    } else {
      file += ".gz";
      // zlib wants a narrow string, whatever character type the platform's paths use. The UTF-8
      // form is an array of char8_t, hence the cast.
      const std::u8string name = file.u8string();
      gzFile gz = gzopen(reinterpret_cast<const char*>(name.c_str()), "wb");
      gzwrite(gz, chunk.data(), static_cast<unsigned>(chunk.size()));
      gzclose(gz);
    }
    files.push_back(file);
    chunk.clear();
  };
  auto line = [&](const std::string& txn, const char* message) {
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2024/05/06 %02d:%02d:%02d.%06d", second / 3600 % 24,
                  second / 60 % 60, second % 60, static_cast<int>(r.Below(1000000)));
    std::string text = std::string(stamp) + " endpoint-01 platform-tarvex " + txn +
                       " manifest/service.cc:83: INFO   " + message + "\n";
    total += text.size();
    chunk += text;
    // Checked after a whole line is added, so no line is split between two files and a file passes
    // the limit by less than one line.
    if (chunk.size() >= kRotateBytes) flush(false);
  };
  // The total is checked only between runs, and an ordinary run adds roughly 3 MB. Stopping the
  // loop at 98,000,000 keeps the overshoot near kLogBytes.
  for (int run = 0; total < kLogBytes - 2'000'000; ++run) {
    ++second;
    // These two lines come before the transaction is known and carry a fixed text in its place. A
    // search for the transaction ID alone would miss them, which is why the zgrep command below
    // has a second pattern.
    line("single-ton instance", "Created required mutex handle");
    line("single-ton instance", "Got the required mutex handle to proceed");
    const std::string txn = run == 7 ? kTxn : "txn-run-" + std::to_string(run);
    // A line of the large run has at least about 150 bytes, so 140,000 of them exceed 21 MB. That
    // is more than one 20 MB file holds, so the run must cross a rotation wherever it begins.
    const int lines = run == 7 ? 140000 : 20000;
    for (int i = 0; i < lines; ++i) {
      // The clock moves one second per 100 lines: 200 seconds for an ordinary run, 1,400 for the
      // large one.
      if (i % 100 == 0) ++second;
      line(txn, messages[r.Below(4)]);
    }
  }
  flush(true);
}

// Keeps the smallest wall time and the smallest processor time separately, so the two may come
// from different iterations. A benchmark left out by a filter flag leaves the 1e9 start values in
// place, and these then reach the summary.
struct Best {
  double seconds = 1e9;
  double cpu = 1e9;
  void note(double s, double c = 0) {
    seconds = std::min(seconds, s);
    cpu = std::min(cpu, c);
  }
};
Best ours;
Best byHand;

// Processor time of this process, which a busy machine does not stretch as it does the wall time.
double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The whole answer of `status --log`: rows, log lines, the table.
std::size_t statusWithLog() {
  auto report = support::ReadStatus({dbPath(), kVersion, std::chrono::milliseconds(5000)});
  if (!report.ok()) throw std::runtime_error(report.error().message());
  // The transaction ID comes from the rows just read, so the log search cannot start before the
  // database has answered.
  auto lines = support::TransactionLogLines(logPath(), report->Installation.TransactionID);
  if (!lines.ok()) throw std::runtime_error(lines.error().message());
  report->Log = std::move(*lines);
  return support::RenderStatus(*report, {.Width = 160}).size();
}

void BM_StatusWithLog(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const double cpu = cpuSeconds();
    // The size of the rendered text is handed to the library so that the compiler cannot drop the
    // work as unused.
    benchmark::DoNotOptimize(statusWithLog());
    ours.note(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              cpuSeconds() - cpu);
  }
}
// Three fixed iterations, because each one goes through the whole log. UseRealTime makes the
// library report wall time.
BENCHMARK(BM_StatusWithLog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RowsOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto report = support::ReadStatus({dbPath(), kVersion, std::chrono::milliseconds(5000)});
    // Rendering is included here, without any log lines, so this is more than the database read
    // alone.
    benchmark::DoNotOptimize(support::RenderStatus(*report, {.Width = 160}).size());
  }
}
BENCHMARK(BM_RowsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogOnly(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(support::TransactionLogLines(logPath(), kTxn)->size());
  }
}
BENCHMARK(BM_LogOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sqlite3AndZgrep(benchmark::State& state) {
  const std::string logDir = (dir() / "tarvex").string();
  // Built once, outside the timed loop. The glob needs a hyphen after "platform-tarvex", so it
  // takes the plain and compressed backups but not the current log, which is named separately and
  // thus read once. The && lets a failed sqlite3 stop the script before zgrep.
  const std::string script =
      "sqlite3 '" + dbPath() + "' \"SELECT * FROM installation_statuses WHERE version = '" +
      kVersion + "'; SELECT * FROM package_installation_statuses WHERE manifest_version = '" +
      kVersion + "' ORDER BY rowid; SELECT * FROM profile_installation_statuses WHERE " +
      "manifest_version = '" + kVersion + "'; SELECT * FROM tarvex_statuses;\" >/dev/null && " +
      "cd '" + logDir + "' && zgrep -h -F -e '" + kTxn + "' -e 'single-ton instance' " +
      "platform-tarvex-*.log* platform-tarvex.log >/dev/null";
  for (auto _ : state) {
    // No processor time is passed: the work happens in child processes, which cpuSeconds() is not
    // used to measure.
    byHand.note(bench::run("sh", {"-c", script}).seconds);
  }
}
BENCHMARK(BM_Sqlite3AndZgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  dir() =
      fs::temp_directory_path() / ("tarvex_status_bench_" + std::to_string(platform::ProcessID()));
  fs::create_directories(dir() / "db");
  fs::create_directories(dir() / "tarvex");
  std::printf("generating 10,000 package rows and a 100 MB rotated log in %s ...\n", dir().c_str());
  // Flushed so that the notice shows before the slow generation begins, even when output is
  // buffered.
  std::fflush(stdout);
  makeDatabase();
  makeLog();
  // Takes the library's own flags out of argv. The run that follows fills ours and byHand, which
  // the summary at the end reads.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Where the time of one answer goes.
  using Clock = std::chrono::steady_clock;
  // Repeats the steps of statusWithLog() with a clock reading between them. It runs after the
  // benchmarks, so the files have normally been read before, and its times do not enter ours.
  auto t0 = Clock::now();
  auto report = support::ReadStatus({dbPath(), kVersion, std::chrono::milliseconds(5000)});
  auto t1 = Clock::now();
  report->Log = *support::TransactionLogLines(logPath(), kTxn);
  auto t2 = Clock::now();
  const std::size_t bytes = support::RenderStatus(*report, {.Width = 160}).size();
  auto t3 = Clock::now();
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::printf("one answer: rows %.0f ms, log lines %.0f ms, table %.0f ms (%zu bytes)\n",
              ms(t0, t1), ms(t1, t2), ms(t2, t3), bytes);
  const std::size_t lines = report->Log->size();
  // A ratio below 1 means ours was faster: 0.5 s against 2 s by hand gives 0.25. The goal is
  // judged on the best wall time, not on processor time.
  std::printf(
      "status --log, %d package rows, %zu of the log's lines   ours %.3f s (cpu %.3f s; goal < "
      "%.1f s: %s)  sqlite3+zgrep %.3f s  ratio %.2f\n",
      kPackages, lines, ours.seconds, ours.cpu, kGoalSeconds,
      ours.seconds < kGoalSeconds ? "ok" : "MISSED", byHand.seconds, ours.seconds / byHand.seconds);
  fs::remove_all(dir());
  return 0;
}
