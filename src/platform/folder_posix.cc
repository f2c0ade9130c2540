/*
 * Lists folders and removes files through POSIX calls, handing back errno values in the generic
 * category, so that callers can compare them with std::errc. ListFolder takes each kind from the
 * directory entry and falls back to a stat of that entry; RemoveFile lets unlink decide and sorts
 * out its errors afterwards.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/folder.h"

namespace tarvex::platform {

namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

EntryKind kindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kRegular;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  return EntryKind::kOther;
}

}  // namespace

std::error_code ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return {errno, std::generic_category()};
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno == 0) return {};
      const int err = errno;
      entries.clear();
      return {err, std::generic_category()};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry{std::string(name), EntryKind::kOther};
    switch (e->d_type) {
      case DT_REG:
        entry.kind = EntryKind::kRegular;
        break;
      case DT_DIR:
        entry.kind = EntryKind::kDirectory;
        break;
      case DT_UNKNOWN: {
        // Some file systems leave the kind out of their listings.
        struct stat st {};
        // If this look fails, the entry is still listed, as kOther.
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.kind = kindOfMode(st.st_mode);
        }
        break;
      }
      default:
        break;
    }
    entries.push_back(std::move(entry));
  }
}

std::error_code RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) err = ENOENT;
  // Linux says EISDIR for a folder; POSIX allows EPERM.
  if (err == EPERM) {
    // EPERM can also be a real refusal, so it becomes EISDIR only when lstat confirms a folder.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
  }
  return {err, std::generic_category()};
}

}  // namespace tarvex::platform
