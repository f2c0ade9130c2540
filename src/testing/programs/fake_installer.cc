// A stand-in for an installer that a package carries, for the tests of the Execute action. It
// does what its arguments say, in this order, then exits:
//
//   --record F     writes its working folder, then every argument it got, one a line, to F
//   --log F N      writes an N-byte log to F, numbered lines so that its head and tail differ
//   --flood N      writes N bytes to its standard output and N to its standard error, in turns
//   --sleep-ms N   sleeps
//   --exit N       ends with exit code N (default 0)
//
// Other arguments are only recorded. Standard C++ only: it stands for a program from elsewhere.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string logBytes(std::size_t size) {
  std::string out;
  for (int line = 0; out.size() < size; ++line) {
    out += "installer log line " + std::to_string(line) + "\n";
  }
  out.resize(size);
  return out;
}

void flood(std::size_t size) {
  const std::string chunk(64 * 1024, 'x');
  for (std::size_t done = 0; done < size; done += chunk.size()) {
    std::size_t n = std::min(chunk.size(), size - done);
    std::fwrite(chunk.data(), 1, n, stdout);
    std::fflush(stdout);
    std::fwrite(chunk.data(), 1, n, stderr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto value = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  int code = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--record") {
      std::ofstream out(value(++i), std::ios::binary);
      out << std::filesystem::current_path().string() << "\n";
      for (const std::string& arg : args) out << arg << "\n";
    } else if (a == "--log") {
      std::string file = value(++i);
      std::ofstream(file, std::ios::binary) << logBytes(std::stoul(value(++i)));
    } else if (a == "--flood") {
      flood(std::stoul(value(++i)));
    } else if (a == "--sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value(++i))));
    } else if (a == "--exit") {
      code = std::stoi(value(++i));
    }
  }
  return code;
}
