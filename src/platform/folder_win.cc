#include <windows.h>

#include <memory>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/wide_win.h"

namespace tarvex::platform {

namespace {

struct FindCloser {
  void operator()(HANDLE h) const { ::FindClose(h); }
};

// As Lstat tells them: symbolic links and junctions are links, other reparse points (placeholders
// of cloud files, deduplicated files) are what they stand for.
EntryKind kindOf(const WIN32_FIND_DATAW& data) {
  const DWORD a = data.dwFileAttributes;
  if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                                                  data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)) {
    return EntryKind::kOther;
  }
  return (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::kDirectory : EntryKind::kRegular;
}

}  // namespace

std::error_code ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  std::wstring pattern = Widen(folder);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  std::unique_ptr<void, FindCloser> find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                                            FindExSearchNameMatch, nullptr,
                                                            FIND_FIRST_EX_LARGE_FETCH));
  if (find.get() == INVALID_HANDLE_VALUE) {
    find.release();  // nothing to close
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return {};  // not even "." matched: nothing in it
    return std::error_code(static_cast<int>(err), std::system_category());
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back({Narrow(name), kindOf(data)});
  } while (::FindNextFileW(find.get(), &data));
  const DWORD err = ::GetLastError();
  if (err == ERROR_NO_MORE_FILES) return {};
  entries.clear();
  return std::error_code(static_cast<int>(err), std::system_category());
}

std::error_code RemoveFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return std::error_code(static_cast<int>(err), std::system_category());
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A link to a folder is removed as the link it is; only a real folder is refused.
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && [&] {
      auto st = Lstat(path);
      return st.ok() && st->isSymlink;
    }();
    if (!link) return std::make_error_code(std::errc::is_a_directory);
  }
  return RemoveEntry(path);
}

}  // namespace tarvex::platform
