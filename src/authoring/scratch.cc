#include "authoring/scratch.h"

#include <random>
#include <system_error>

#include "base/format.h"
#include "platform/os_error.h"

namespace tarvex::authoring {

namespace fs = std::filesystem;

Result<TempDir> TempDir::Make() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return platform::PathError("mkdir", "temporary folder", ec);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = base / Format("tarvex-tool-%d", (std::uint64_t{rd()} << 32) | rd());
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      return TempDir(dir);
    }
    if (ec) return platform::PathError("mkdir", dir.string(), ec);
  }
  return Error(Format("mkdir %s: no free name for a temporary folder", base.string()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Entries the work left read-only (an archive's read-only files) must not keep their folder.
  for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

Error CopyTree(const fs::path& from, const fs::path& to, std::vector<std::string>& leftOut) {
  std::error_code ec;
  fs::create_directory(to, ec);
  if (ec) return platform::PathError("mkdir", to.string(), ec);
  fs::recursive_directory_iterator it(from, ec), end;
  if (ec) return platform::PathError("open", from.string(), ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return platform::PathError("read", it->path().string(), ec);
    const fs::path relative = it->path().lexically_relative(from);
    const fs::path target = to / relative;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return platform::PathError("lstat", it->path().string(), ec);
    switch (status.type()) {
      case fs::file_type::directory:
        fs::create_directory(target, ec);
        if (ec) return platform::PathError("mkdir", target.string(), ec);
        break;
      case fs::file_type::regular:
        // The copy keeps the permission bits: a read-only file stays read-only, as it is for
        // the program.
        fs::copy_file(it->path(), target, ec);
        if (ec) return platform::PathError("copy", it->path().string(), ec);
        break;
      case fs::file_type::symlink: {
        // Where the link leads, every link on the way followed. The walk descends only real
        // folders, so the link's own folder is the same place in both trees.
        std::error_code linkEc;
        const fs::path leads = fs::canonical(it->path(), linkEc);
        const fs::path inside = leads.lexically_relative(from);
        if (linkEc) {
          leftOut.push_back(relative.generic_string() + ": a link that leads nowhere");
        } else if (inside.empty() || *inside.begin() == "..") {
          leftOut.push_back(relative.generic_string() + ": a link that leads outside the tree");
        } else {
          fs::create_symlink(leads.lexically_relative(it->path().parent_path()), target, ec);
          if (ec) return platform::PathError("symlink", target.string(), ec);
        }
        break;
      }
      default:
        leftOut.push_back(relative.generic_string() + ": neither file, folder nor link");
        break;
    }
  }
  return Error();
}

Result<fs::path> ScopedWorkingDir::Enter(const fs::path& dir) {
  std::error_code ec;
  fs::path saved = fs::current_path(ec);
  if (ec) return platform::PathError("getwd", ".", ec);
  fs::current_path(dir, ec);
  if (ec) return platform::PathError("chdir", dir.string(), ec);
  return saved;
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ec;
  fs::current_path(saved_, ec);
}

}  // namespace tarvex::authoring
