// Start and wait of a trivial program (/bin/true) through the Execute action's plain form, as a
// manifest runs an installer (three pipes, their readers, the waiter racing the time-out, the log
// lines), against what one would write by hand: posix_spawn plus waitpid. Both run alternately in
// one process, in rounds; the medians of the rounds are compared.
//
//   execute_bench [rounds=7] [runs per round=200]
//
// The action logs as it does on an endpoint, to execute_bench.log in the working folder
// (BENCH_NO_LOG=1 discards the lines instead).

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "log/log.h"
#include "operators/file_operator.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kFolder[] = "/bin";
constexpr char kProgram[] = "true";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds per run.
double executeRound(int runs) {
  tarvex::store::Operation op;
  op.Type = "File";
  op.Action = "Execute";
  op.Name = kProgram;
  tarvex::store::PackageInstallationStatus status;
  tarvex::store::InstallVariables variables;
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    tarvex::Error err =
        tarvex::operators::ExecuteFile("bench", kFolder, op, kFolder, status, variables);
    if (err) {
      std::cerr << "execute: " << err.message() << "\n";
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / runs;
}

double spawnRound(int runs) {
  const std::string path = std::string(kFolder) + "/" + kProgram;
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::cerr << "posix_spawn of " << path << " failed\n";
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

  tarvex::log::Config lc;
  lc.FileName = "execute_bench.log";
  if (std::getenv("BENCH_NO_LOG")) lc.Dest = tarvex::log::kDiscard;
  (void)tarvex::log::Create(lc);

  // One warm-up of each: the program's pages and the log file are in place for both.
  (void)executeRound(10);
  (void)spawnRound(10);
  std::vector<double> ours, direct;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(executeRound(runs));
    direct.push_back(spawnRound(runs));
  }
  double a = median(ours), b = median(direct);
  std::cout << std::fixed << std::setprecision(1) << "Execute action:          " << a * 1e6
            << " us per run (median of " << rounds << " rounds of " << runs << ")\n"
            << "posix_spawn + waitpid:   " << b * 1e6 << " us per run\n"
            << std::setprecision(2) << "ratio: " << a / b << " (goal: at most 1.5)\n";
  return 0;
}
