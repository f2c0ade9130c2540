#pragma once

// Walking and emptying folders of many files: a listing tells the kind of each entry as the
// system lists it, and a removal of a file reports a missing path or a folder itself, so that
// neither needs a look at each entry beforehand.

#include <string>
#include <system_error>
#include <vector>

namespace tarvex::platform {

// What Lstat would say of an entry: a link (of any kind) is kOther and is never followed, as are
// pipes, sockets and devices. On Windows symbolic links and junctions are links.
enum class EntryKind { kRegular, kDirectory, kOther };

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
};

// Puts the entries of `folder` without "." and ".." into `entries`, in the order the system lists
// them. An entry whose kind the listing does not carry is looked at on its own. The failure as the
// system reports it, for the caller to word; `entries` is then left empty.
std::error_code ListFolder(const std::string& folder, std::vector<FolderEntry>& entries);

// Removes the file or link at `path`, never a folder and never what a link leads to. Unlike
// RemoveEntry, a missing path is reported (std::errc::no_such_file_or_directory, also when a
// folder on the way is a file) and a folder is refused (std::errc::is_a_directory); both are left
// as they are. On Windows a read-only file is removed as RemoveEntry removes one. Any other
// failure as the system reports it, for the caller to word.
std::error_code RemoveFile(const std::string& path);

}  // namespace tarvex::platform
