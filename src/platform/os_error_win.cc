#include "platform/os_error_win.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

namespace {

// The Win32 error that stands for an errno value callers pass (the C runtime and the standard
// library report some failures that way), so that both read in the system's own wording. Zero
// when Windows has no error of that meaning.
DWORD win32OfErrno(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case EBUSY:
      return ERROR_BUSY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    default:
      return 0;
  }
}

// The C runtime's text for errno values Windows has no error for ("is a directory"), in the lower
// case the program's messages use.
std::string crtText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string WindowsErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // Without a module, errors of the network stack (WSA*) and some of the pipe codes come from
  // the system table as well.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (n > 0 && buffer != nullptr) text.assign(buffer, n);
  if (buffer != nullptr) ::LocalFree(buffer);
  // The table's texts end in a line break (and some in a space before it).
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'\t')) {
    text.pop_back();
  }
  if (text.empty()) return "Win32 error " + std::to_string(code);
  return Narrow(text);
}

std::string ErrnoText(int err) {
  if (DWORD code = win32OfErrno(err)) return WindowsErrorText(code);
  return crtText(err);
}

// Winsock's errors are in the system's message table (WSAECONNREFUSED: "No connection could be
// made because the target machine actively refused it.").
std::string SocketErrorText(int err) { return WindowsErrorText(static_cast<DWORD>(err)); }

std::string ErrorCodeText(const std::error_code& ec) {
  // The standard library reports Win32 failures in the system category with the Win32 number,
  // and C runtime ones in the generic category with the errno number.
  if (ec.category() == std::system_category()) return WindowsErrorText(ec.value());
  if (ec.category() == std::generic_category()) return ErrnoText(ec.value());
  return ec.message();
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + ' ' + std::string(path) + ": " + ErrnoText(err));
}

Error PathError(std::string_view op, std::string_view path, const std::error_code& ec) {
  return Error(std::string(op) + ' ' + std::string(path) + ": " + ErrorCodeText(ec));
}

Error WindowsPathError(std::string_view op, std::string_view path, unsigned long code) {
  return Error(std::string(op) + ' ' + std::string(path) + ": " + WindowsErrorText(code));
}

}  // namespace tarvex::platform
