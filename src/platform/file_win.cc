#include <windows.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

namespace {

// Every file is shared with everyone, deletion included: an open file must not stop another
// process (or this one) from replacing or removing it by name, as it would not on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE toHandle(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }
std::intptr_t fromHandle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// Windows keeps no rwx bits; the read-only attribute stands for a missing owner write bit.
FileStat fromInfo(const BY_HANDLE_FILE_INFORMATION& info, bool isLink) {
  FileStat out;
  out.size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.isSymlink = isLink;
  out.isDirectory = !isLink && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.isRegular = !isLink && !out.isDirectory;
  out.permissions = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
  if (out.isDirectory) out.permissions |= 0111u;
  return out;
}

// True when the open handle is a symbolic link or a junction (opened with
// FILE_FLAG_OPEN_REPARSE_POINT, so the link itself).
bool isLinkHandle(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

bool isFolderHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isFolderPath(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<FileStat> statPath(const char* op, const std::string& path, bool follow) {
  // Reading attributes needs no access to the content, so a file locked by another still stats.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders open only with it
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  UniqueHandle h(::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, flags, nullptr));
  if (!h) return WindowsPathError(op, path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    return WindowsPathError(op, path, ::GetLastError());
  }
  return fromInfo(info, !follow && isLinkHandle(h.get()));
}

}  // namespace

Result<FileStat> Stat(const std::string& path) { return statPath("stat", path, true); }

Result<FileStat> Lstat(const std::string& path) { return statPath("lstat", path, false); }

Error SyncFolder(const std::string& folder) {
  // A program cannot flush a folder's entries on Windows; the rename that made them was written
  // through (RenameReplacing). What is left to report is a folder that is not there.
  UniqueHandle h(::CreateFileW(Widen(folder).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return WindowsPathError("sync", folder, ::GetLastError());
  return Error();
}

std::FILE* OpenForAppend(const std::string& path) {
  // "b": no line-end translation, so the file holds the bytes the POSIX build writes; "N": not
  // inherited by child processes.
  return ::_wfopen(Widen(path).c_str(), L"abN");
}

std::error_code RenameReplacing(const std::string& from, const std::string& to) {
  const std::wstring wideFrom = Widen(from);
  const std::wstring wideTo = Widen(to);
  // Written through: the rename is on the disk when the call returns, which is the only way to
  // make it durable here (there is no folder to sync).
  auto move = [&](const std::wstring& source, const std::wstring& target) -> DWORD {
    constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    return ::MoveFileExW(source.c_str(), target.c_str(), kFlags) ? ERROR_SUCCESS : ::GetLastError();
  };
  DWORD err = move(wideFrom, wideTo);
  if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) {
    return std::error_code(static_cast<int>(err), std::system_category());
  }
  const DWORD attributes = ::GetFileAttributesW(wideTo.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::error_code(static_cast<int>(err), std::system_category());
  }
  // A read-only target refuses to be replaced, where POSIX replaces it (the folder's rights
  // decide there): clear the attribute, and put it back if the replacement fails after all.
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly) {
    if (!::SetFileAttributesW(wideTo.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      return std::error_code(static_cast<int>(err), std::system_category());
    }
    err = move(wideFrom, wideTo);
  }
  // A target that another handle holds open may still refuse to be replaced. Moving it aside
  // first would leave its name empty until the second move: a crash there loses the file, so the
  // replacement is refused instead and the caller reports it; the target stays whole.
  if (err == ERROR_SUCCESS) return {};
  if (readOnly) ::SetFileAttributesW(wideTo.c_str(), attributes);
  return std::error_code(static_cast<int>(err), std::system_category());
}

std::error_code RemoveEntry(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return std::error_code(static_cast<int>(err), std::system_category());
  }
  // A link to a folder is a folder entry of its own: removed as one, never followed.
  auto remove = [&]() -> DWORD {
    const BOOL done = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(wide.c_str())
                                                              : ::DeleteFileW(wide.c_str());
    return done ? ERROR_SUCCESS : ::GetLastError();
  };
  DWORD err = remove();
  // A program that has just ended can keep its executable busy for a moment (Wine always does,
  // Windows when a scanner is looking at the file): the extract folder of a package whose
  // installer just ran would be left behind. A sharing violation is waited out, within a bound.
  if (err == ERROR_SHARING_VIOLATION) {
    err = PollUntil(kBusyFileWait, kBusyFileStep, [&]() -> std::optional<DWORD> {
            const DWORD again = remove();
            if (again == ERROR_SHARING_VIOLATION) return std::nullopt;
            return again;
          }).value_or(ERROR_SHARING_VIOLATION);
  }
  // A read-only file refuses to go, where POSIX removes it: clear the attribute, and put it back
  // if the removal fails after all.
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (err == ERROR_ACCESS_DENIED && readOnly) {
    if (::SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      err = remove();
      if (err != ERROR_SUCCESS) ::SetFileAttributesW(wide.c_str(), attributes);
    }
  }
  if (err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND) return {};
  return std::error_code(static_cast<int>(err), std::system_category());
}

File::~File() {
  if (fd_ != -1) ::CloseHandle(toHandle(fd_));
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) ::CloseHandle(toHandle(fd_));
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<File> File::Open(const std::string& path, Mode mode, std::uint32_t permissions,
                        bool noFollow) {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case Mode::kRead:
      break;
    case Mode::kCreateTruncate:
      access = GENERIC_WRITE;
      // Truncated below once the file is known to be no link (CREATE_ALWAYS would truncate
      // whatever the name leads to, and reset its attributes).
      disposition = OPEN_ALWAYS;
      break;
    case Mode::kCreateNew:
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;  // with OPEN_REPARSE_POINT a dangling link counts as existing
      break;
  }
  // A file made without the owner's write bit is read-only; the handle that made it still writes.
  DWORD flags = (permissions & 0200u) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  if (noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const std::wstring widePath = Widen(path);
  UniqueHandle h(
      ::CreateFileW(widePath.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr));
  if (!h) {
    const DWORD err = ::GetLastError();
    // A folder refuses to open as a file with "access denied", which would send a reader after
    // rights it has. POSIX opens a folder for reading and fails the read, and refuses to write
    // one as "is a directory": so here too.
    if (err != ERROR_ACCESS_DENIED || !isFolderPath(widePath)) {
      return WindowsPathError("open", path, err);
    }
    if (mode == Mode::kCreateNew) return WindowsPathError("open", path, ERROR_FILE_EXISTS);
    if (mode != Mode::kRead) return PathError("open", path, EISDIR);
    h.reset(::CreateFileW(widePath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                          flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return WindowsPathError("open", path, ::GetLastError());
  }
  if (noFollow && isLinkHandle(h.get())) {
    return WindowsPathError("open", path, ERROR_CANT_RESOLVE_FILENAME);
  }
  if (mode == Mode::kCreateTruncate && !::SetEndOfFile(h.get())) {
    return WindowsPathError("open", path, ::GetLastError());
  }
  return File(fromHandle(h.release()), path);
}

Result<File> File::OpenUnnamed(const std::string& folder, std::uint32_t) {
  return WindowsPathError("open", folder, ERROR_NOT_SUPPORTED);
}

Error File::LinkAs(const std::string& path) {
  return WindowsPathError("link", path, ERROR_NOT_SUPPORTED);
}

Result<std::size_t> File::Read(char* data, std::size_t size) {
  if (fd_ == -1) return WindowsPathError("read", path_, ERROR_INVALID_HANDLE);
  DWORD n = 0;
  const DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (!::ReadFile(toHandle(fd_), data, want, &n, nullptr)) {
    const DWORD err = ::GetLastError();
    // A pipe whose writer has gone, or a read past the end, ends the content like POSIX's 0.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    if (isFolderHandle(toHandle(fd_))) return PathError("read", path_, EISDIR);
    return WindowsPathError("read", path_, err);
  }
  return static_cast<std::size_t>(n);
}

Result<std::size_t> File::ReadAt(char* data, std::size_t size, std::int64_t offset) {
  if (fd_ == -1) return WindowsPathError("read", path_, ERROR_INVALID_HANDLE);
  // A positioned read moves the file pointer of a synchronous handle; put it back, as pread
  // leaves the offset alone.
  LARGE_INTEGER zero{}, saved{};
  if (!::SetFilePointerEx(toHandle(fd_), zero, &saved, FILE_CURRENT)) {
    return WindowsPathError("read", path_, ::GetLastError());
  }
  std::size_t done = 0;
  Error failure;
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t pos = static_cast<std::uint64_t>(offset) + done;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    const std::size_t left = size - done;
    DWORD n = 0;
    if (!::ReadFile(toHandle(fd_), data + done,
                    left > MAXDWORD ? MAXDWORD : static_cast<DWORD>(left), &n, &at)) {
      const DWORD err = ::GetLastError();
      if (isFolderHandle(toHandle(fd_))) {
        failure = PathError("read", path_, EISDIR);
      } else if (err != ERROR_HANDLE_EOF) {
        failure = WindowsPathError("read", path_, err);
      }
      break;
    }
    if (n == 0) break;
    done += n;
  }
  ::SetFilePointerEx(toHandle(fd_), saved, nullptr, FILE_BEGIN);
  if (failure) return failure;
  return done;
}

Error File::CopyFrom(File& source) {
  if (source.fd_ == -1) return WindowsPathError("read", source.path_, ERROR_INVALID_HANDLE);
  if (fd_ == -1) return WindowsPathError("write", path_, ERROR_INVALID_HANDLE);
  constexpr std::size_t kBlock = std::size_t{256} * 1024;
  auto buffer = std::make_unique<char[]>(kBlock);
  for (;;) {
    auto n = source.Read(buffer.get(), kBlock);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error();
    if (Error e = WriteAll(buffer.get(), *n)) return e;
  }
}

Error File::WriteAll(const char* data, std::size_t size) {
  if (fd_ == -1) return WindowsPathError("write", path_, ERROR_INVALID_HANDLE);
  while (size > 0) {
    DWORD n = 0;
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!::WriteFile(toHandle(fd_), data, chunk, &n, nullptr)) {
      return WindowsPathError("write", path_, ::GetLastError());
    }
    data += n;
    size -= n;
  }
  return Error();
}

Result<FileStat> File::Stat() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(toHandle(fd_), &info)) {
    return WindowsPathError("stat", path_, ::GetLastError());
  }
  return fromInfo(info, false);
}

Error File::Chmod(std::uint32_t permissions) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(toHandle(fd_), FileBasicInfo, &basic, sizeof basic)) {
    return WindowsPathError("chmod", path_, ::GetLastError());
  }
  DWORD attributes = basic.FileAttributes;
  if (permissions & 0200u) {
    attributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
  } else {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (attributes == basic.FileAttributes) return Error();
  // Zero leaves each time as it is; an attribute set of zero would mean "unchanged" too, hence
  // NORMAL for a file left with none.
  FILE_BASIC_INFO change{};
  change.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!::SetFileInformationByHandle(toHandle(fd_), FileBasicInfo, &change, sizeof change)) {
    return WindowsPathError("chmod", path_, ::GetLastError());
  }
  return Error();
}

void File::TryCopyOwner(const std::string&) {
  // Giving a file another owner takes the restore privilege; the file keeps the caller as owner,
  // as it does on POSIX for an unprivileged process.
}

void File::AdviseSequential() {
  // The cache manager detects sequential reads by itself; there is no hint for an open handle.
}

Error File::Sync() {
  if (fd_ == -1) return WindowsPathError("sync", path_, ERROR_INVALID_HANDLE);
  if (::FlushFileBuffers(toHandle(fd_))) return Error();
  const DWORD err = ::GetLastError();
  // A handle opened only for reading may not flush, and holds nothing of its own to flush.
  if (err == ERROR_ACCESS_DENIED) return Error();
  return WindowsPathError("sync", path_, err);
}

Error File::Close() {
  if (fd_ == -1) return Error();
  HANDLE h = toHandle(std::exchange(fd_, -1));
  if (!::CloseHandle(h)) return WindowsPathError("close", path_, ::GetLastError());
  return Error();
}

}  // namespace tarvex::platform
