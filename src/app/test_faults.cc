#include "app/test_faults.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fsutil/file_utils.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/process_info.h"

namespace tarvex::app {

namespace {

std::atomic<long> changes{0};
long killAt = 0;
std::FILE* writeLog = nullptr;

// Counts the change about to happen, records it, and dies at the chosen one. The record is
// unbuffered, so each line is written before the change it names; the death flushes nothing else.
void before(const char* what, const std::string& path) {
  const long n = ++changes;
  if (writeLog != nullptr) {
    // A lost line only makes the record shorter; the run itself goes on.
    std::fprintf(writeLog, "%ld %s %s\n", n, what, path.c_str());
  }
  if (killAt > 0 && n == killAt) platform::KillThisProcess();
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
    writeLog = platform::OpenForAppend(*log);
    if (writeLog != nullptr) std::setvbuf(writeLog, nullptr, _IONBF, 0);
  }
  if (killAt <= 0 && writeLog == nullptr) return;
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
