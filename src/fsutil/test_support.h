#pragma once

// Helpers shared by this module's tests: a scratch folder, whole-file reads and writes, and a
// capture of the process-wide log.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "log/log.h"
#include "platform/os_error.h"
#include "testing/platform_facts.h"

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
    // A read-only file (one a test made so on purpose) would stay behind on Windows, where it
    // refuses to be removed; links are left as they are, never followed out of the folder.
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(path_, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code ignored;
      if (!it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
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

// What this system keeps of the nine rwx bits `bits` on a file, as Perms(path) &
// testing::kKeptPermissionBits shows them: all of them on POSIX; on Windows only whether the owner
// may write (the read-only attribute), shown as the three write bits.
inline unsigned KeptBits(unsigned bits) {
  if (tarvex::testing::kOnWindows) return (bits & 0200u) ? 0222u : 0u;
  return bits & tarvex::testing::kKeptPermissionBits;
}
inline unsigned KeptPerms(const std::string& path) {
  return Perms(path) & tarvex::testing::kKeptPermissionBits;
}

// The system's own words for a path whose last element is missing (its folder exists), and for one
// whose folder is missing too: the same text on POSIX, two on Windows. Built from what the platform
// layer says, since Windows and Wine word them differently.
inline std::string MissingFileText() { return platform::ErrnoText(ENOENT); }
inline std::string MissingFolderText() {
  // On Windows ERROR_PATH_NOT_FOUND (3), as the standard library reports a Win32 failure.
  return tarvex::testing::kOnWindows
             ? platform::ErrorCodeText(std::error_code(3, std::system_category()))
             : platform::ErrnoText(ENOENT);
}

// Makes `link`, a symbolic link to `target`; returns why none was made, for the test to skip with
// (empty on success). std::filesystem on Windows makes none (links there need a privilege or the
// developer mode, and Wine 8 reports success for a link it never makes), so a test whose point is
// a link cannot run there.
inline std::string MakeLink(const std::filesystem::path& target,
                            const std::filesystem::path& link) {
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  if (!ec && std::filesystem::is_symlink(link, ec)) return std::string();
  return "this system made no symbolic link " + link.string() + " (" +
         (ec ? ec.message() : std::string("reported made, but not there")) + ")";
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
