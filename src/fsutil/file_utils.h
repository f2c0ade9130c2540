#pragma once

// The file-system primitives that all file work of the program goes through. The primitives are
// process-wide replaceable function values (tarvex::Seam): callers always go through the value so
// that a test can put another implementation in its place. `txn` (the run's transaction ID) is
// only used in log lines. Failures come back as values; none of these retries.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "fsutil/checksum.h"
#include "platform/process.h"

namespace tarvex::fsutil {

// Path kinds reported by GetFileType; any other kind (link, pipe, socket, device) is "".
inline constexpr std::string_view kDirectory = "DIRECTORY";
inline constexpr std::string_view kRegular = "REGULAR";

// Log attributes of a vendor installer; only ever logged.
struct VendorLogManifest {
  std::string PackageLogFilePath;
  std::int64_t PackageLogMaxSize = 0;
  bool LogReadFromTail = false;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("PackageLogFilePath", "packageLogFilePath", s.PackageLogFilePath);
    v("PackageLogMaxSize", "packageLogMaxSize", s.PackageLogMaxSize);
    v("LogReadFromTail", "logReadFromTail", s.LogReadFromTail);
  }
};

// A program prepared to run without a shell: the program, its arguments one by one, and the
// working folder (empty: ours). Pipes are asked for before StartProcess; each returns our end,
// which the caller closes. Streams not asked for are connected to the null device.
class Command {
 public:
  Command(std::string path, std::vector<std::string> args)
      : Path(std::move(path)), Args(std::move(args)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Path;
  std::vector<std::string> Args;
  std::string Dir;

  Result<std::shared_ptr<platform::PipeEnd>> StdinPipe();
  Result<std::shared_ptr<platform::PipeEnd>> StdoutPipe();
  Result<std::shared_ptr<platform::PipeEnd>> StderrPipe();

  // The running process after a successful start, else null. Wait and Kill on it may come from
  // different threads (the process layer guards them).
  platform::ChildProcess* Process() const { return process_.get(); }
  // The exit state once WaitProcess has collected it.
  const std::optional<platform::ExitState>& State() const { return state_; }

 private:
  friend Error startProcess(Command& cmd);
  friend Error waitProcess(Command& cmd);
  Result<std::shared_ptr<platform::PipeEnd>> makePipe(platform::Fd& slot,
                                                      platform::PipeDirection direction,
                                                      const char* name);

  platform::Fd stdin_, stdout_, stderr_;  // the child's ends until the start
  std::unique_ptr<platform::ChildProcess> process_;
  std::optional<platform::ExitState> state_;
  bool waitCalled_ = false;
};

// Copies the bytes of `source` to `destination`. The copy is written to a temporary sibling and
// renamed over the destination, so a process dying mid-copy leaves either the old file or the
// complete copy, never a torn one; on failure the temporary file is removed. The copy is not
// flushed to storage (a per-file flush made a folder's backup many times slower than a plain
// copy). A new destination gets the source's
// permission bits (0766 when unreadable; less the umask); an existing one keeps its own bits and,
// where permitted, its owner. A symbolic link as destination is followed: its target is replaced.
extern Seam<Error(std::string_view txn, const std::string& source, const std::string& destination)>
    CopyFile;
// Replaces the file at `path` with `bytes` so that whatever happens (a crash, a full disk, a
// power cut) the name holds either its old content or the new one, never a mix: the bytes go to a
// fresh temporary sibling, which is synced, renamed over `path`, and then the folder is synced so
// that the rename itself lasts. An existing file keeps its permission bits exactly and, where
// permitted, its owner; a new one gets `newFilePermissions` less the umask. A symbolic link at
// `path` is written through (its target is replaced, the link stays). Failures name `path` (never
// the temporary name): "open <path>: ...", "write <path>: ...", "sync <path>: ...",
// "rename <path>: ..."; the temporary file is then removed and the old content is untouched. A
// failed sync of the folder ("sync <folder>: ...") comes after the rename: the new content is in
// place but may not survive a power cut.
// Every writer of a configuration file goes through this one.
extern Seam<Error(const std::string& path, std::string_view bytes,
                  std::uint32_t newFilePermissions)>
    WriteFileAtomic;
// Removes a file or a whole folder tree (links are removed, not followed). A missing path is
// logged and is a success.
extern Seam<Error(std::string_view txn, const std::string& path)> DeletePath;
// Removes `path` when it is an empty folder (true). A folder that holds anything is left as it
// is (false); a missing path is not an error (true); any other kind of path is refused.
extern Seam<Result<bool>(std::string_view txn, const std::string& path)> DeleteEmptyFolder;
// Renames (moves) a path; an existing file at the new path is replaced.
extern Seam<Error(std::string_view txn, const std::string& oldPath, const std::string& newPath)>
    RenamePath;
// False only when the path is reported as not existing; any other failure counts as existing.
extern Seam<bool(const std::string& path)> PathExists;
// Creates the folder and every missing parent (0777 less the umask).
extern Seam<Error(const std::string& path)> MakeDirectory;
// An empty `expected` passes without opening the file; an empty `type` means MD5; `type` must
// name MD5, SHA1, SHA256 or NONE. A mismatch is {false, error}.
extern Seam<checksum::Verdict(const std::string& path, const std::string& expected,
                              const std::string& type)>
    ValidateChecksum;
// Lower-case hex MD5 of the file; empty on any failure (logged).
extern Seam<std::string(std::string_view txn, const std::string& path)> CalculateMD5;
// Size in bytes; 0 on failure (logged).
extern Seam<std::int64_t(std::string_view txn, const std::string& path)> GetFileSize;
// kDirectory, kRegular or "" for other kinds; links are not followed.
extern Seam<Result<std::string>(const std::string& path)> GetFileType;
// Starts the prepared command; the child ends of its pipes are closed here.
extern Seam<Error(Command& cmd)> StartProcess;
// Waits for the end: success for exit code 0, else "exit status N" or "signal: killed".
extern Seam<Error(Command& cmd)> WaitProcess;
// Kills the command's own process (not the processes it started).
extern Seam<Error(Command& cmd)> KillProcess;

// A fresh hidden name beside `target`, "<folder>/.<name>.tmp-<pid>-<random>-<count>", for a file
// that stands in for `target` until it is renamed over it. Random and counted, so that two writers
// (threads or processes) never pick the same name.
std::string TempSiblingName(const std::string& target);
// Removes the stand-ins of `target` that another process made and never renamed: only one copy
// of the program runs at a time, so they were left by one that died mid-write. WriteFileAtomic,
// and CopyFile over an existing file (the only copy that makes a named stand-in), call it before
// writing `target`.
void RemoveStaleTempSiblings(const std::string& target);

// Up to `maximum` bytes of the file, from its start or (with `fromTail`) its last bytes, as they
// are. `maximum` 0 or less gives the empty text. Failures are logged and returned.
Result<std::string> ReadRawFile(std::string_view txn, const std::string& path, std::int64_t maximum,
                                bool fromTail);

}  // namespace tarvex::fsutil
