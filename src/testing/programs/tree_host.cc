// Stands for a plug-in or service process that started programs of its own, for the tests of the
// kill by name on systems without a shell to build such a tree:
//
//   tarvex_tree_host [--report F] <program> [<argument>...] [-- <program> [<argument>...]]...
//
// starts every program with its arguments (their standard streams on the null device), writes
// each child's process ID on a line of its standard output once all are started, then waits for
// them in turn; with --report it appends "after <exit code>" to F for each child that ends by
// itself.
//
//   tarvex_tree_host --sleep-ms N
//
// only sleeps, as a member of such a tree. On Windows the program is built without a console:
// under Wine a console program ended by force can leave its hidden console host running, holding
// the test's output open.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--sleep-ms") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(args[1])));
    return 0;
  }
  std::string report;
  if (args.size() >= 2 && args[0] == "--report") {
    report = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  std::vector<tarvex::platform::SpawnOptions> programs(1);
  for (const std::string& a : args) {
    if (a == "--") {
      programs.emplace_back();
    } else if (programs.back().program.empty()) {
      programs.back().program = a;
    } else {
      programs.back().args.push_back(a);
    }
  }
  std::vector<std::unique_ptr<tarvex::platform::ChildProcess>> children;
  for (auto& options : programs) {
    if (options.program.empty()) return 2;
    auto child = tarvex::platform::ChildProcess::Start(std::move(options));
    if (!child.ok()) {
      std::fprintf(stderr, "%s\n", child.error().message().c_str());
      return 1;
    }
    children.push_back(std::move(*child));
  }
  for (const auto& child : children) std::printf("%d\n", child->pid());
  std::fflush(stdout);
  for (const auto& child : children) {
    auto ended = child->Wait();
    if (!report.empty() && ended.ok() && ended->has_value() && (*ended)->exited) {
      std::ofstream(report, std::ios::binary | std::ios::app) << "after " << (*ended)->code << "\n";
    }
  }
  return 0;
}
