#include "app/test_faults.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "fsutil/file_utils.h"
#include "platform/env.h"

namespace tarvex::app {

namespace {

std::atomic<long> changes{0};
long killAt = 0;
int writeLog = -1;

// Counts the change about to happen, records it, and dies at the chosen one. Plain system calls
// only: the point is to stop with nothing flushed or tidied.
void before(const char* what, const std::string& path) {
  const long n = ++changes;
  if (writeLog >= 0) {
    std::string line = std::to_string(n) + " " + what + " " + path + "\n";
    if (::write(writeLog, line.data(), line.size()) < 0) {
      // A lost line only makes the record shorter; the run itself goes on.
    }
  }
  if (killAt > 0 && n == killAt) ::kill(::getpid(), SIGKILL);
}

// Wraps `seam` so that every call first passes `before`; the wrapper lives as long as the process.
template <class R, class... A, class Path>
void wrap(Seam<R(A...)>& seam, const char* what, Path pathOf) {
  static Seam<R(A...)> real = seam;
  static typename Seam<R(A...)>::Override installed(seam, [what, pathOf](A... args) -> R {
    before(what, pathOf(args...));
    return real(std::forward<A>(args)...);
  });
}

}  // namespace

void InstallTestFaults() {
  if (auto n = platform::GetEnv("TARVEX_TEST_KILL_AT_WRITE")) killAt = std::atol(n->c_str());
  if (auto log = platform::GetEnv("TARVEX_TEST_WRITE_LOG")) {
    writeLog = ::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (killAt <= 0 && writeLog < 0) return;
  using std::string;
  using std::string_view;
  wrap(fsutil::CopyFile, "copy",
       [](string_view, const string&, const string& destination) { return destination; });
  wrap(fsutil::WriteFileAtomic, "write",
       [](const string& path, string_view, std::uint32_t) { return path; });
  wrap(fsutil::DeletePath, "delete", [](string_view, const string& path) { return path; });
  wrap(fsutil::DeleteEmptyFolder, "rmdir", [](string_view, const string& path) { return path; });
  wrap(fsutil::RenamePath, "rename",
       [](string_view, const string& from, const string& to) { return from + " -> " + to; });
  wrap(fsutil::MakeDirectory, "mkdir", [](const string& path) { return path; });
}

}  // namespace tarvex::app
