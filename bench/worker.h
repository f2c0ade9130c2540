#pragma once

// Whole-process benchmark runs: a subject runs as its own process (a tool, or the benchmark
// binary itself in a worker mode), timed from start to end, its standard output kept.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/run_program.h"

namespace bench {

struct Run {
  double seconds = 0;
  std::string out;
};

// Prints the worker's own peak resident memory as "peak <KiB>". The kernel's per-child figure is
// no use here: a child started by vfork-style spawning inherits the high-water mark of its
// parent's memory.
inline void printPeak() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) std::printf("peak %lld\n", std::atoll(line.c_str() + 6));
  }
}

// What a worker's printPeak said, or -1.
inline std::int64_t peakOf(const Run& r) {
  auto at = r.out.rfind("peak ");
  return at == std::string::npos ? -1 : std::atoll(r.out.c_str() + at + 5);
}

// Runs a program to its end; stops the whole benchmark when it fails.
inline Run run(const std::string& program, const std::vector<std::string>& args) {
  using namespace tarvex;
  auto pipe = platform::MakePipe(platform::PipeDirection::kChildWrites, "stdout");
  if (!pipe.ok()) {
    std::fprintf(stderr, "%s\n", pipe.error().message().c_str());
    std::exit(1);
  }
  platform::SpawnOptions o;
  o.program = program;
  o.args = args;
  o.stdoutFd = std::move(pipe->child);
  auto start = std::chrono::steady_clock::now();
  auto child = platform::ChildProcess::Start(std::move(o));
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    std::exit(1);
  }
  Run r;
  r.out = tarvex::testing::ReadAll(*pipe->parent);
  auto state = (*child)->Wait();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!state.ok() || !(*state)->success()) {
    std::fprintf(stderr, "%s failed: %s %s\n", program.c_str(),
                 state.ok() ? (*state)->String().c_str() : state.error().message().c_str(),
                 r.out.c_str());
    std::exit(1);
  }
  return r;
}

}  // namespace bench
