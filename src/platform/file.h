#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/error.h"

namespace tarvex::platform {

// Facts about a path as the file system reports them.
struct FileStat {
  std::int64_t size = 0;
  // The nine rwx bits. Windows knows only the read-only attribute: 0444 with it, 0666 without,
  // and the execute bits on folders.
  std::uint32_t permissions = 0;
  bool isDirectory = false;
  bool isRegular = false;
  bool isSymlink = false;
};

// Follows a final symbolic link (Stat) or describes the link itself (Lstat).
Result<FileStat> Stat(const std::string& path);
Result<FileStat> Lstat(const std::string& path);

// The whole content of the file at `path` ("open <path>: ..." / "read <path>: ..." on failure).
Result<std::string> ReadWholeFile(const std::string& path);

// Opens (or creates) `path` for appending, as a C stream: bytes are written as given (no line-end
// translation) and the stream is not inherited by the programs this one starts. Null on failure,
// with errno set.
std::FILE* OpenForAppend(const std::string& path);

// Makes the names in `folder` durable: after a file was created in it or renamed into it, the
// entry itself survives a crash only once its folder is synced ("sync <folder>: ..." on failure).
// Windows has no folder flush for a program to call; there RenameReplacing writes its rename
// through, and this only checks that the folder is there.
Error SyncFolder(const std::string& folder);

// Renames `from` to `to`, replacing a file already called `to` in one step: a reader sees the old
// file or the new one, never neither. Durable once the rename returns where the system can promise
// it (Windows writes the rename through; POSIX needs SyncFolder of the folder afterwards). On
// Windows a `to` that another process holds open (shared for deletion, as every File is) is
// replaced too, and a read-only `to` as POSIX replaces one. The failure as the system reports it,
// for the caller to word.
std::error_code RenameReplacing(const std::string& from, const std::string& to);

// Removes the file, link (never what it leads to) or empty folder at `path`; a missing path is
// no failure. On Windows a read-only file is removed too, as POSIX removes one (the folder's
// rights decide there), and a file another program holds without sharing its deletion is tried
// again every kBusyFileStep for up to kBusyFileWait (on the clock seam). The failure as the system
// reports it, for the caller to word.
std::error_code RemoveEntry(const std::string& path);
inline constexpr std::chrono::seconds kBusyFileWait{2};
inline constexpr std::chrono::milliseconds kBusyFileStep{50};

// An open file, closed when the object goes away. Move-only; one thread at a time. On Windows
// every file is opened shared for reading, writing and deletion, so that a file in use can still
// be replaced or removed by name.
// Every failure names the operation and the path: "read /a/b: is a directory".
class File {
 public:
  enum class Mode {
    kRead,            // existing file, read only
    kCreateTruncate,  // write only; created with `permissions` (less the umask) or truncated
    kCreateNew,       // write only; fails when the path exists (also as a dangling link)
  };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // With `noFollow` a symbolic link as the last component is refused instead of followed.
  static Result<File> Open(const std::string& path, Mode mode, std::uint32_t permissions = 0666,
                           bool noFollow = false);

  // A write-only file without a name in `folder` (where the file system supports it): nothing of
  // it is visible, and it vanishes with the process, until LinkAs gives it a name.
  static Result<File> OpenUnnamed(const std::string& folder, std::uint32_t permissions);
  // Gives an unnamed file its name; fails when `path` exists.
  Error LinkAs(const std::string& path);

  bool is_open() const { return fd_ != -1; }
  const std::string& path() const { return path_; }

  // Up to `size` bytes; 0 means end of file.
  Result<std::size_t> Read(char* data, std::size_t size);
  // Exactly `size` bytes from `offset` unless the file ends first; returns the count read.
  Result<std::size_t> ReadAt(char* data, std::size_t size, std::int64_t offset);
  Error WriteAll(const char* data, std::size_t size);
  // Copies everything from `source`'s current offset to its end onto this file's current offset.
  // The kernel moves the bytes itself where it can (sharing blocks on file systems that allow
  // it); otherwise they pass through a buffer. A failure names its side: "read <source path>: ..."
  // or "write <this path>: ...". On failure both offsets are left wherever the copy stopped.
  Error CopyFrom(File& source);
  Result<FileStat> Stat() const;
  // Sets the nine rwx bits (the umask does not apply); on Windows the owner's write bit sets or
  // clears the read-only attribute.
  Error Chmod(std::uint32_t permissions);
  // Gives the file the owner of `path` where the process may do so; failures are ignored because
  // only a privileged process can change owners at all.
  void TryCopyOwner(const std::string& path);
  // Hints that the file will be read once from start to end.
  void AdviseSequential();
  // Pushes written bytes to the storage device.
  Error Sync();
  // Closes now and reports the close's own failure; closing twice is a no-op.
  Error Close();

 private:
  // A descriptor on POSIX, a HANDLE on Windows (whose "none", INVALID_HANDLE_VALUE, is -1 too).
  File(std::intptr_t fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::intptr_t fd_ = -1;
  std::string path_;
};

}  // namespace tarvex::platform
