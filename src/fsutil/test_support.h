#pragma once

// Helpers shared by this module's tests: a scratch folder, whole-file reads and writes, and a
// capture of the process-wide log.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "log/log.h"

namespace tarvex::fsutil::testsupport {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("fsutil-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

// Paths as std::filesystem paths, so callers may pass either form on every platform (on Windows a
// path does not turn into a std::string by itself).
inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned Perms(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

// The process umask, found from a freshly created file (asked for 0666).
inline unsigned Umask(const std::filesystem::path& dir) {
  std::string probe = (dir / ".umask-probe").string();
  WriteFile(probe, "");
  unsigned mask = 0666u & ~Perms(probe);
  std::filesystem::remove(probe);
  return mask;
}

// Sends the process-wide log, at every level, to a file for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(const TempDir& dir) : file_(dir / "capture.log") {
    log::ResetForTesting();
    log::Config c;
    c.FileName = file_;
    c.Level = log::kTrace;
    (void)log::Create(c);
  }
  ~LogCapture() { log::ResetForTesting(); }
  std::string Text() const { return ReadFile(file_); }

 private:
  std::string file_;
};

}  // namespace tarvex::fsutil::testsupport
