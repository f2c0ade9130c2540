/*
 * Runs ListFolder and RemoveFile against real files, folders and symbolic links in a temporary
 * folder that the fixture creates for each test and deletes afterwards. Kinds from a listing are
 * compared with what Lstat says of the same entries, and removals are checked both by the error
 * returned and by what is left on disk. Checks that need a link come last in their test, so a
 * system that makes none skips only those.
 */
#include "platform/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"

namespace tarvex::platform {
namespace {

namespace fs = std::filesystem;

class FolderTest : public ::testing::Test {
 protected:
  FolderTest()
      : dir_(fs::temp_directory_path() /
             ("folder_test_" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir_);
  }
  ~FolderTest() override {
    std::error_code ec;
    // An entry without owner write can block its own removal or that of its contents, so the
    // permission is given back before remove_all.
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ec)) {
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
  }

  // An empty name gives dir_ with a trailing separator, which is how the tests list the folder
  // itself.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name) { std::ofstream(dir_ / name) << name; }
  // Empty when made; else why this system made no link.
  std::string link(const std::string& target, const std::string& name) {
    std::error_code ec;
    // Windows has separate links for files and folders, so the kind of the target picks the call.
    if (fs::is_directory(dir_ / target)) {
      fs::create_directory_symlink(dir_ / target, dir_ / name, ec);
    } else {
      fs::create_symlink(dir_ / target, dir_ / name, ec);
    }
    return ec ? "this system made no symbolic link (" + ec.message() + ")" : std::string();
  }

  fs::path dir_;
};

// Listings come in the system's order; sorting by name makes them comparable with a fixed list.
std::vector<std::pair<std::string, EntryKind>> sorted(const std::vector<FolderEntry>& entries) {
  std::vector<std::pair<std::string, EntryKind>> out;
  for (const FolderEntry& e : entries) out.emplace_back(e.name, e.kind);
  std::sort(out.begin(), out.end());
  return out;
}

// The walks trust these kinds instead of looking at each entry: a link must never pass for the
// file or folder it leads to, or a walk would follow it out of the tree.
TEST_F(FolderTest, ListingTellsKindsAsLstatDoesAndNeverFollowsALink) {
  write("file.txt");
  fs::create_directory(dir_ / "sub");
  write("sub/inner.txt");
  std::vector<FolderEntry> entries;
  ASSERT_FALSE(ListFolder(path(""), entries));
  EXPECT_EQ(sorted(entries),
            (std::vector<std::pair<std::string, EntryKind>>{{"file.txt", EntryKind::kRegular},
                                                            {"sub", EntryKind::kDirectory}}));

  if (std::string why = link("sub", "to-sub") + link("file.txt", "to-file"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_FALSE(ListFolder(path(""), entries));
  for (const FolderEntry& e : entries) {
    auto st = Lstat(path(e.name));
    ASSERT_TRUE(st.ok()) << e.name;
    const EntryKind want = st->isRegular     ? EntryKind::kRegular
                           : st->isDirectory ? EntryKind::kDirectory
                                             : EntryKind::kOther;
    EXPECT_EQ(e.kind, want) << e.name;
  }
  // file.txt, sub, to-sub and to-file; sub/inner.txt is not among them, as a listing goes one
  // level deep.
  EXPECT_EQ(entries.size(), 4u);
}

TEST_F(FolderTest, AFolderThatCannotBeListedLeavesNoEntries) {
  write("file.txt");
  // Starts with a stale entry, so that the empty result below proves the failed call cleared the
  // vector.
  std::vector<FolderEntry> entries{{"stale", EntryKind::kRegular}};
  EXPECT_TRUE(ListFolder(path("missing"), entries));
  EXPECT_TRUE(entries.empty());
}

TEST_F(FolderTest, RemoveFileTellsMissingPathsAndFoldersApart) {
  write("file.txt");
  write("read-only.txt");
  // Taking away all write permissions sets the read-only attribute on Windows; on POSIX, unlink
  // depends on the folder's permissions instead.
  fs::permissions(dir_ / "read-only.txt",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  fs::create_directory(dir_ / "sub");
  write("sub/inner.txt");
  struct Case {
    const char* name;
    std::error_code want;
    bool gone;  // the path is no longer there
  } cases[] = {
      {"file.txt", {}, true},
      {"read-only.txt", {}, true},
      {"missing.txt", std::make_error_code(std::errc::no_such_file_or_directory), true},
      {"file.txt/below", std::make_error_code(std::errc::no_such_file_or_directory), true},
      {"sub", std::make_error_code(std::errc::is_a_directory), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoveFile(path(c.name)), c.want) << c.name;
    std::error_code ec;
    // symlink_status looks at the path itself, so a link whose target is missing would still count
    // as present.
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir_ / c.name, ec)), c.gone) << c.name;
  }
  EXPECT_TRUE(fs::exists(dir_ / "sub/inner.txt"));

  if (std::string why = link("sub", "to-sub"); !why.empty()) GTEST_SKIP() << why;
  EXPECT_FALSE(RemoveFile(path("to-sub")));
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "to-sub", ec)));
  // The link is gone, yet the folder it led to keeps its contents.
  EXPECT_TRUE(fs::exists(dir_ / "sub/inner.txt"));
}

}  // namespace
}  // namespace tarvex::platform
