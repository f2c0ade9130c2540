/*
 * Reads a product version through the Windows version API. The size call comes first, because it
 * sets the buffer that the second call fills; the root, translation and string queries then look
 * things up in that buffer, and the first translation names the string table to ask for. The first
 * call that fails ends the run with its own step and a message carrying the path.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "platform/file_version.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

namespace {

ProductVersionResult failed(VersionQueryStep step, Error e) {
  ProductVersionResult r;
  r.failedStep = step;
  r.error = std::move(e);
  return r;
}

// Fills from the last digit back: 0x04E4 yields '4', 'e', '4', '0' and so "04e4". Bits above the
// low 16 are dropped.
std::string hex4(unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(4, '0');
  for (int i = 3; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
  return s;
}

}  // namespace

ProductVersionResult ReadProductVersion(const std::string& path) {
  // The same steps and words as the portable reader, each answered by the system's version API.
  auto invalid = [&](std::string_view why) {
    return Error(Format("version info %s: %s", path, why));
  };
  const std::wstring wide = Widen(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) {
    // Taken at once, before building the message can make system calls that replace it.
    const DWORD err = ::GetLastError();
    // A file that cannot be opened reads as the opening's failure, as on every platform.
    const bool unopened = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
                          err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
    return failed(VersionQueryStep::kInfoSize,
                  unopened ? Error(Format("open %s: %s", path, WindowsErrorText(err)))
                           : invalid(WindowsErrorText(err)));
  }
  std::vector<char> info(size);
  if (!::GetFileVersionInfoW(wide.c_str(), 0, size, info.data())) {
    return failed(VersionQueryStep::kInfoRead, invalid(WindowsErrorText(::GetLastError())));
  }

  // Reused by each query below; value points into info, so info must stay alive and unresized
  // while it is read.
  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(info.data(), L"\\", &value, &length) || length == 0) {
    return failed(VersionQueryStep::kRoot, invalid("the root version block is damaged"));
  }

  constexpr std::string_view kTranslationPath = "\\VarFileInfo\\Translation";
  if (!::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length)) {
    return failed(VersionQueryStep::kTranslation,
                  invalid(std::string(kTranslationPath) + " not found"));
  }
  if (length % 4 != 0) {
    return failed(VersionQueryStep::kTranslation,
                  invalid(std::string(kTranslationPath) + " is not a list of 4-byte entries"));
  }
  // Zero passes the check above, so it is caught here; past this point table[0] and table[1] are
  // there to read.
  if (length == 0) {
    return failed(VersionQueryStep::kTranslationEmpty,
                  invalid(std::string(kTranslationPath) + " has no entries"));
  }
  const auto* table = static_cast<const WORD*>(value);
  const std::string query =
      "\\StringFileInfo\\" + hex4(table[0]) + hex4(table[1]) + "\\ProductVersion";
  if (!::VerQueryValueW(info.data(), Widen(query).c_str(), &value, &length)) {
    return failed(VersionQueryStep::kProductVersion, invalid(query + " not found"));
  }
  // The length is in characters; the text ends at its first NUL either way.
  std::wstring_view text(static_cast<const wchar_t*>(value), length);
  // Without a NUL, find gives npos and the whole text is kept.
  text = text.substr(0, text.find(L'\0'));
  ProductVersionResult r;
  r.version = Narrow(text);
  return r;
}

}  // namespace tarvex::platform
