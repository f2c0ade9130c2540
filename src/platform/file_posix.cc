#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "platform/file.h"
#include "platform/os_error.h"

namespace tarvex::platform {

std::FILE* OpenForAppend(const std::string& path) { return std::fopen(path.c_str(), "ae"); }

namespace {

FileStat fromStat(const struct stat& st) {
  FileStat out;
  out.size = static_cast<std::int64_t>(st.st_size);
  out.permissions = static_cast<std::uint32_t>(st.st_mode) & 0777u;
  out.isDirectory = S_ISDIR(st.st_mode);
  out.isRegular = S_ISREG(st.st_mode);
  out.isSymlink = S_ISLNK(st.st_mode);
  return out;
}

}  // namespace

Result<FileStat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return fromStat(st);
}

Result<FileStat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  return fromStat(st);
}

Error SyncFolder(const std::string& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("sync", folder, errno);
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  ::close(fd);  // read only: its close loses nothing
  if (err != 0) return PathError("sync", folder, err);
  return Error();
}

std::error_code RenameReplacing(const std::string& from, const std::string& to) {
  // rename(2) replaces in one step already; durability comes from syncing the folder.
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

std::error_code RemoveEntry(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ec;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<File> File::Open(const std::string& path, Mode mode, std::uint32_t permissions,
                        bool noFollow) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kCreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::kCreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
  }
  if (noFollow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions & 0777u));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  return File(fd, path);
}

Result<File> File::OpenUnnamed(const std::string& folder, std::uint32_t permissions) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                static_cast<mode_t>(permissions & 0777u));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", folder, errno);
  return File(fd, folder);
}

Error File::LinkAs(const std::string& path) {
  if (fd_ < 0) return PathError("link", path, EBADF);
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return PathError("link", path, errno);
  }
  path_ = path;
  return Error();
}

Result<std::size_t> File::Read(char* data, std::size_t size) {
  if (fd_ < 0) return PathError("read", path_, EBADF);
  for (;;) {
    ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return PathError("read", path_, errno);
  }
}

Result<std::size_t> File::ReadAt(char* data, std::size_t size, std::int64_t offset) {
  if (fd_ < 0) return PathError("read", path_, EBADF);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, data + done, size - done, static_cast<off_t>(offset) + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path_, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Error File::CopyFrom(File& source) {
  if (source.fd_ < 0) return PathError("read", source.path_, EBADF);
  if (fd_ < 0) return PathError("write", path_, EBADF);
  // The in-kernel copy first. Whatever stops it early (another file system, a kind of file it
  // does not handle, an old kernel, or a real failure) hands over to the plain loop below, which
  // goes on from the same offsets and, for a real failure, tells which side it came from.
  std::int64_t copied = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(source.fd_, nullptr, fd_, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero after some bytes is the end of the file. Zero at once is either an empty file or one
    // whose size the kernel does not know (generated files), which only reading can tell.
    if (n == 0 && copied > 0) return Error();
    break;
  }
  constexpr std::size_t kBlock = std::size_t{64} * 1024;
  auto buffer = std::make_unique<char[]>(kBlock);
  for (;;) {
    auto n = source.Read(buffer.get(), kBlock);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error();
    if (Error e = WriteAll(buffer.get(), *n)) return e;
  }
}

Error File::WriteAll(const char* data, std::size_t size) {
  if (fd_ < 0) return PathError("write", path_, EBADF);
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Error();
}

Result<FileStat> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return PathError("stat", path_, errno);
  return fromStat(st);
}

Error File::Chmod(std::uint32_t permissions) {
  if (::fchmod(fd_, static_cast<mode_t>(permissions & 0777u)) != 0) {
    return PathError("chmod", path_, errno);
  }
  return Error();
}

void File::TryCopyOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
    // Not permitted for an unprivileged process; the file keeps the caller as owner.
  }
}

void File::AdviseSequential() {
  if (fd_ >= 0) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

Error File::Sync() {
  if (fd_ < 0) return PathError("sync", path_, EBADF);
  for (;;) {
    if (::fsync(fd_) == 0) return Error();
    if (errno != EINTR) return PathError("sync", path_, errno);
  }
}

Error File::Close() {
  if (fd_ < 0) return Error();
  int fd = std::exchange(fd_, -1);
  // The descriptor is gone even when close reports a failure; retrying could close another's.
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", path_, errno);
  return Error();
}

}  // namespace tarvex::platform
