#include "platform/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace tarvex::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr bool kReplacingMayRefuseAnOpenFile = true;
#else
constexpr bool kReplacingMayRefuseAnOpenFile = false;
#endif

class FileTest : public ::testing::Test {
 protected:
  FileTest()
      : dir_(fs::temp_directory_path() / ("file_test_" + std::to_string(std::random_device{}()))) {
    fs::create_directories(dir_);
  }
  ~FileTest() override {
    // A read-only file left behind would stop the folder's removal on Windows.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ec)) {
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void write(const std::string& name, const std::string& content,
             std::uint32_t permissions = 0644) {
    auto f = File::Open(path(name), File::Mode::kCreateTruncate, permissions);
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_FALSE(f->WriteAll(content.data(), content.size()));
    ASSERT_FALSE(f->Close());
  }

  fs::path dir_;
};

// The crash-safe writers end in this rename; the file it replaces may be open elsewhere (a reader,
// a scanner) or read-only, and a reader must see the old content or the new, never neither. POSIX
// replaces a file held open; a system that refuses to (Windows without POSIX rename semantics)
// must leave the old file whole, under its name, rather than move it aside.
TEST_F(FileTest, RenameReplacingReplacesAFileOpenElsewhereOrReadOnly) {
  struct Case {
    const char* what;
    bool heldOpen;
    std::uint32_t targetPermissions;
  };
  const Case cases[] = {
      {"plain", false, 0644},
      {"held open by a reader", true, 0644},
      {"read-only", false, 0444},
      {"read-only and held open", true, 0444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write("target", "old content", c.targetPermissions);
    write("temp", "new content");
    Result<File> reader = Error("not opened");
    if (c.heldOpen) {
      reader = File::Open(path("target"), File::Mode::kRead);
      ASSERT_TRUE(reader.ok()) << reader.error().message();
    }
    std::error_code ec = RenameReplacing(path("temp"), path("target"));
    auto now = ReadWholeFile(path("target"));
    ASSERT_TRUE(now.ok()) << now.error().message();
    if (ec && c.heldOpen && kReplacingMayRefuseAnOpenFile) {
      EXPECT_EQ(*now, "old content") << ec.message();
      ASSERT_FALSE(reader->Close());
      fs::remove(path("temp"));
      fs::permissions(path("target"), fs::perms::owner_write, fs::perm_options::add);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(*now, "new content");
    EXPECT_FALSE(fs::exists(path("temp")));
    if (c.heldOpen) {
      // The reader keeps the file it opened.
      char buf[64];
      auto n = reader->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(std::string(buf, *n), "old content");
      ASSERT_FALSE(reader->Close());
    }
    // Nothing of the old file stays behind under another name once nobody holds it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"target"});
    fs::permissions(path("target"), fs::perms::owner_write, fs::perm_options::add);
  }
}

TEST_F(FileTest, RenameReplacingAMissingFileFailsAndLeavesTheTarget) {
  write("target", "kept");
  EXPECT_TRUE(RenameReplacing(path("absent"), path("target")));
  EXPECT_EQ(ReadWholeFile(path("target")).value_or(""), "kept");
}

TEST_F(FileTest, OpenModes) {
  write("existing", "twelve bytes");
  struct Case {
    const char* name;
    File::Mode mode;
    bool opens;
    std::string contentAfter;  // of the file once the opened handle closes
  };
  const Case cases[] = {
      {"existing", File::Mode::kRead, true, "twelve bytes"},
      {"missing", File::Mode::kRead, false, ""},
      {"existing", File::Mode::kCreateTruncate, true, ""},
      {"missing", File::Mode::kCreateTruncate, true, ""},
      {"existing", File::Mode::kCreateNew, false, "twelve bytes"},
      {"missing", File::Mode::kCreateNew, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(static_cast<int>(c.mode)));
    fs::remove(path("missing"));
    write("existing", "twelve bytes");
    {
      auto f = File::Open(path(c.name), c.mode);
      EXPECT_EQ(f.ok(), c.opens) << f.error().message();
      // Every failure names the operation and the path.
      if (!f.ok()) {
        EXPECT_EQ(f.error().message().rfind("open " + path(c.name) + ": ", 0), 0u);
      }
    }
    auto content = ReadWholeFile(path(c.name));
    if (c.opens || std::string(c.name) == "existing") {
      ASSERT_TRUE(content.ok()) << content.error().message();
      EXPECT_EQ(*content, c.contentAfter);
    }
  }
}

TEST_F(FileTest, WriteBitOfChmodShowsInStat) {
  write("f", "x");
  auto f = File::Open(path("f"), File::Mode::kCreateTruncate);
  ASSERT_TRUE(f.ok());
  for (std::uint32_t bits : {0444u, 0644u, 0400u, 0600u}) {
    ASSERT_FALSE(f->Chmod(bits)) << bits;
    auto byHandle = f->Stat();
    auto byName = Stat(path("f"));
    ASSERT_TRUE(byHandle.ok() && byName.ok());
    EXPECT_EQ(byHandle->permissions & 0200u, bits & 0200u) << bits;
    EXPECT_EQ(byName->permissions & 0200u, bits & 0200u) << bits;
    EXPECT_TRUE(byName->isRegular);
  }
  auto folder = Stat(dir_.string());
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder->isDirectory);
  EXPECT_FALSE(folder->isRegular);
}

// A positioned read leaves the offset of sequential reads where it was.
TEST_F(FileTest, ReadAtLeavesTheReadOffsetAlone) {
  write("f", "0123456789");
  auto f = File::Open(path("f"), File::Mode::kRead);
  ASSERT_TRUE(f.ok());
  char buf[16];
  ASSERT_EQ(f->Read(buf, 2).value_or(0), 2u);
  auto n = f->ReadAt(buf, 4, 6);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "6789");
  EXPECT_EQ(f->ReadAt(buf, 8, 8).value_or(0), 2u);  // the end cuts it short
  ASSERT_EQ(f->Read(buf, 3).value_or(0), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
}

TEST_F(FileTest, SyncFolderFailsOnlyForAMissingFolder) {
  EXPECT_FALSE(SyncFolder(dir_.string()));
  Error e = SyncFolder(path("absent"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("sync " + path("absent") + ": ", 0), 0u);
}

}  // namespace
}  // namespace tarvex::platform
