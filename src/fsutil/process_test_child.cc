// The child of the process tests, the same program on every platform (no shell, no host tool):
//
//   echo                copies its standard input to its standard output
//   show <code> <args>  writes its working folder and then each argument, each followed by "|",
//                       and exits with <code>
//   wait                waits (for the test to kill it), at most a minute
//
// No line ends are written, so that text-mode streams change nothing. Standard C++ only.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
      std::fwrite(buffer, 1, n, stdout);
    }
    return 0;
  }
  if (mode == "show" && argc > 2) {
    std::string out = std::filesystem::current_path().string() + "|";
    for (int i = 3; i < argc; ++i) out += std::string(argv[i]) + "|";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return std::atoi(argv[2]);
  }
  if (mode == "wait") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  std::fprintf(stderr, "usage: echo | show <code> <args...> | wait\n");
  return 2;
}
