// A restore point of a 10,000-file folder plus its deletion, against what a user would reach for
// to do the same by hand: `cp -a` of the folder plus `rm -r` of the copy, and the same with the
// copy flushed to storage in between (the restore point flushes its copies once). All run in one
// process, on the same disk, alternately, and the medians are compared.
//
//   recovery_bench [rounds=5] [folder]
//   recovery_bench --once folder   one restore point of folder/tree plus its deletion, the tree
//                                  made first when missing (for counting system calls)
//
// The folder (default: ./recovery_bench_tree) is made fresh: 100 subfolders of 100 files of 1 to
// 16 KiB. The program logs each file as it does on an endpoint (to a log file beside the tree).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "log/log.h"
#include "recovery/restore_point.h"
#include "restore_lists/restore_lists.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoalRatio = 1.0;

void makeTree(const fs::path& dir) {
  fs::remove_all(dir);
  std::string bytes(16 * 1024, 'x');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
  for (int d = 0; d < 100; ++d) {
    fs::path sub = dir / ("dir" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f) {
      std::size_t size = 1024 + static_cast<std::size_t>((d * 100 + f) * 613 % (15 * 1024));
      std::ofstream(sub / ("file" + std::to_string(f) + ".json"), std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(size));
    }
  }
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double restorePointRound(const fs::path& base) {
  tarvex::recovery::Lists().Clear();
  auto start = Clock::now();
  if (tarvex::Error e =
          tarvex::recovery::CreateRestorePoint("bench", base.string(), {"tree"}, ".1.2.3.BK")) {
    std::cerr << "backup failed: " << e.message() << "\n";
    std::exit(1);
  }
  if (tarvex::Error e = tarvex::recovery::DeleteRestorePoint("bench", {})) {
    std::cerr << "delete failed: " << e.message() << "\n";
    std::exit(1);
  }
  double took = seconds(start);
  if (tarvex::recovery::Lists().BackupFileList.size() != 10000) {
    std::cerr << "expected 10000 copies, made " << tarvex::recovery::Lists().BackupFileList.size()
              << "\n";
    std::exit(1);
  }
  return took;
}

double copyToolRound(const fs::path& base) {
  const std::string tree = (base / "tree").string();
  const std::string copy = (base / "tree.copy").string();
  auto start = Clock::now();
  std::string cmd = "cp -a '" + tree + "' '" + copy + "' && rm -r '" + copy + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::cerr << "cp/rm failed\n";
    std::exit(1);
  }
  return seconds(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--once") {
    fs::path base = argv[2];
    if (!fs::exists(base / "tree")) makeTree(base / "tree");
    tarvex::log::Config lc;
    lc.FileName = (base / "bench.log").string();
    if (std::getenv("BENCH_NO_LOG")) lc.Dest = tarvex::log::kDiscard;
    (void)tarvex::log::Create(lc);
    std::cout << std::fixed << std::setprecision(3) << restorePointRound(base) << " s\n";
    return 0;
  }
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::current_path() / "recovery_bench_tree";
  makeTree(base / "tree");

  tarvex::log::Config lc;
  lc.FileName = (base / "bench.log").string();
  if (std::getenv("BENCH_NO_LOG")) lc.Dest = tarvex::log::kDiscard;
  (void)tarvex::log::Create(lc);

  // One warm-up of each, so all start from a warm page cache.
  (void)restorePointRound(base);
  (void)copyToolRound(base);
  std::vector<double> ours, tools;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(restorePointRound(base));
    tools.push_back(copyToolRound(base));
  }
  double a = median(ours), b = median(tools);
  std::cout << std::fixed << std::setprecision(3) << "restore point + delete:    " << a
            << " s (median of " << rounds << ")\n"
            << "cp -a + rm -r:             " << b << " s\n"
            << std::setprecision(2) << "ratio: " << a / b << " (goal: at most " << kGoalRatio
            << ") " << (a / b <= kGoalRatio ? "ok" : "MISSED") << "\n";
  fs::remove_all(base);
  return 0;
}
