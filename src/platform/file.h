#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarvex::platform {

// Facts about a path as the file system reports them.
struct FileStat {
  std::int64_t size = 0;
  std::uint32_t permissions = 0;  // the nine rwx bits
  bool isDirectory = false;
  bool isRegular = false;
  bool isSymlink = false;
};

// Follows a final symbolic link (Stat) or describes the link itself (Lstat).
Result<FileStat> Stat(const std::string& path);
Result<FileStat> Lstat(const std::string& path);

// The whole content of the file at `path` ("open <path>: ..." / "read <path>: ..." on failure).
Result<std::string> ReadWholeFile(const std::string& path);

// Makes the names in `folder` durable: after a file was created in it or renamed into it, the
// entry itself survives a crash only once its folder is synced ("sync <folder>: ..." on failure).
Error SyncFolder(const std::string& folder);

// An open file, closed when the object goes away. Move-only; one thread at a time.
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

  bool is_open() const { return fd_ >= 0; }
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
  // Sets the nine rwx bits (the umask does not apply).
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
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace tarvex::platform
