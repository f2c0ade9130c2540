#include "testing/run_program.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace tarvex::testing {

ProgramOutcome RunProgram(const std::string& program, const std::string& arguments,
                          const std::filesystem::path& cwd) {
  ProgramOutcome o;
  std::filesystem::path errFile =
      std::filesystem::temp_directory_path() /
      ("run_program_stderr_" + std::to_string(std::random_device{}()) + ".txt");
  std::string cmd = "cd '" + cwd.string() + "' && '" + program + "' " + arguments + " 2>'" +
                    errFile.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return o;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) o.out.append(buf.data(), n);
  o.status = pclose(p);
  std::ifstream in(errFile, std::ios::binary);
  std::ostringstream err;
  err << in.rdbuf();
  o.err = err.str();
  std::error_code ec;
  std::filesystem::remove(errFile, ec);
  return o;
}

std::string ReadAll(platform::PipeEnd& pipe) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = pipe.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace tarvex::testing
