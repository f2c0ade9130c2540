#include "fsutil/archive.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fsutil/test_support.h"
#include "testing/zip_builder.h"

namespace tarvex::fsutil {
namespace {

namespace fs = std::filesystem;
using testing::ZipBuilder;
using testsupport::KeptBits;
using testsupport::KeptPerms;
using testsupport::MakeLink;
using testsupport::MissingFileText;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Every path below `root`, relative, "/"-separated, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(e.path().lexically_relative(root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UnzipTest, RefusesEntriesThatWouldLeaveTheFolder) {
  TempDir dir;
  const std::string outside = dir / "outside";
  fs::create_directory(outside);
  const std::string absolute = outside + "/abs.txt";
  struct Case {
    std::string label;
    ZipBuilder zip;
  } cases[] = {
      {"dot-dot", ZipBuilder().File("good.txt", "g").File("../outside/evil.txt", "e")},
      {"deep dot-dot", ZipBuilder().File("good.txt", "g").File("a/b/../../../evil.txt", "e")},
      {"out and back in", ZipBuilder().File("../x/evil.txt", "e")},
      {"absolute", ZipBuilder().File("good.txt", "g").File(absolute, "e")},
      {"drive letter", ZipBuilder().File("C:/evil.txt", "e")},
      {"drive relative", ZipBuilder().File("c:evil.txt", "e")},
      {"drive once cleaned", ZipBuilder().File("./c:evil.txt", "e")},
      {"drive after climbing back", ZipBuilder().File("x/../C:/evil.txt", "e")},
      {"backslashes", ZipBuilder().File("good.txt", "g").File("..\\outside\\evil.txt", "e")},
      {"mixed separators", ZipBuilder().File("a\\..\\../evil.txt", "e")},
      {"the folder itself", ZipBuilder().File("a/..", "e")},
      {"symbolic link", ZipBuilder().File("good.txt", "g").Symlink("link", outside)},
      {"link then write through it",
       ZipBuilder().Symlink("sub", outside).File("sub/evil.txt", "e")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = dir / "a.zip";
    ASSERT_FALSE(c.zip.Write(archive));
    const std::string folder = dir / "x";
    Error err = Unzip("t", archive, folder);
    EXPECT_NE(
        err.message().find("FileSystem | AccessDenied |TXUnzipError : refused archive entry "),
        std::string::npos)
        << err.message();
    // Nothing at all is written: the names are checked before the first entry is extracted.
    EXPECT_TRUE(tree(folder).empty());
    EXPECT_TRUE(tree(outside).empty());
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    fs::remove_all(folder);
  }
}

TEST(UnzipTest, UnzipEachListsWhatUnzipWouldRefuseAndExtractsTheRest) {
  TempDir dir;
  const std::string archive = dir / "a.zip";
  ZipBuilder zip;
  zip.File("good.txt", "g").File("../evil.txt", "e").Symlink("link", "/etc");
  std::vector<std::string> want{"good.txt", "sub"};
  // Many files in shared folders, so that helpers extracting side by side make the same folders.
  for (int i = 0; i < 40; ++i) {
    const std::string folder = "sub/d" + std::to_string(i % 4);
    zip.File(folder + "/f" + std::to_string(i), std::string(i * 100, 'x'));
    if (i < 4) want.push_back(folder);
    want.push_back(folder + "/f" + std::to_string(i));
  }
  zip.File("C:/drive.txt", "d");
  ASSERT_FALSE(zip.Write(archive));
  std::sort(want.begin(), want.end());
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    const std::string folder = dir / ("x" + std::to_string(threads));
    std::vector<EntryProblem> problems;
    ASSERT_FALSE(UnzipEach("t", archive, folder, problems, threads));
    EXPECT_EQ(tree(folder), want);
    EXPECT_EQ(ReadFile(folder + "/sub/d3/f39"), std::string(3900, 'x'));
    ASSERT_EQ(problems.size(), 3u);
    const std::pair<std::string, std::string> refused[] = {
        {"../evil.txt", "its target lies outside the extraction folder"},
        {"link", "symbolic links are not extracted"},
        {"C:/drive.txt", "its target lies outside the extraction folder"},
    };
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(problems[i].Name, refused[i].first);
      EXPECT_EQ(problems[i].Why, refused[i].second);
      // The same text Unzip stops with.
      EXPECT_EQ(problems[i].Err.message(),
                "FileSystem | AccessDenied |TXUnzipError : refused archive entry " +
                    refused[i].first + ";error " + refused[i].second);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "evil.txt"));

  // Only an archive that cannot be opened at all is an error of the call.
  std::vector<EntryProblem> problems;
  Error err = UnzipEach("t", dir / "none.zip", dir / "y", problems);
  EXPECT_NE(err.message().find("TXUnzipError : failed to open zip file"), std::string::npos)
      << err.message();
  EXPECT_TRUE(problems.empty());
}

TEST(UnzipTest, ExtractsFilesWithTheirBitsAndCreatesParents) {
  TempDir dir;
  const unsigned mask = testsupport::Umask(dir.path());
  const std::string archive = dir / "pkg.zip";
  ASSERT_FALSE(ZipBuilder()
                   .File("manifest.json", "{\"a\":1}")
                   .File("bin/tools/run.sh", "#!/bin/sh\n", 0100755)
                   .File("conf/secret.cfg", "s", 0100600)
                   .DosFile("win\\readonly.txt", "r", 0x01)
                   .Dir("empty/")
                   .Stored(true)
                   .File("a/../stored.bin", std::string(300000, '\x07'))
                   .Write(archive));
  const std::string folder = dir / "out";
  ASSERT_FALSE(Unzip("t", archive, folder));
  EXPECT_EQ(tree(folder), (std::vector<std::string>{"bin", "bin/tools", "bin/tools/run.sh", "conf",
                                                    "conf/secret.cfg", "empty", "manifest.json",
                                                    "stored.bin", "win", "win/readonly.txt"}));
  EXPECT_EQ(ReadFile(folder + "/manifest.json"), "{\"a\":1}");
  EXPECT_EQ(ReadFile(folder + "/stored.bin"), std::string(300000, '\x07'));
  EXPECT_EQ(KeptPerms(folder + "/bin/tools/run.sh"), KeptBits(0755u & ~mask));
  EXPECT_EQ(KeptPerms(folder + "/conf/secret.cfg"), KeptBits(0600u & ~mask));
  EXPECT_EQ(KeptPerms(folder + "/win/readonly.txt"), KeptBits(0444u & ~mask));
}

TEST(UnzipTest, OverwritesExistingFilesAndLeavesOthersAlone) {
  TempDir dir;
  const std::string folder = dir / "out";
  WriteFile(folder + "/manifest.json", std::string(5000, 'o'));
  WriteFile(folder + "/keep.txt", "mine");
  const std::string archive = dir / "pkg.zip";
  ASSERT_FALSE(ZipBuilder().File("manifest.json", "new").Write(archive));
  ASSERT_FALSE(Unzip("t", archive, folder));
  EXPECT_EQ(ReadFile(folder + "/manifest.json"), "new");
  EXPECT_EQ(ReadFile(folder + "/keep.txt"), "mine");
}

TEST(UnzipTest, NeverWritesThroughLinksAlreadyInTheFolder) {
  TempDir dir;
  const std::string outside = dir / "outside";
  WriteFile(outside + "/target.txt", "untouched");
  const std::string folder = dir / "out";
  fs::create_directories(folder);
  for (const auto& [target, link] : {std::pair{outside, folder + "/sub"},
                                     std::pair{outside + "/target.txt", folder + "/file.txt"}}) {
    if (std::string why = MakeLink(target, link); !why.empty()) GTEST_SKIP() << why;
  }

  const std::string a = dir / "a.zip";
  ASSERT_FALSE(ZipBuilder().File("sub/new.txt", "e").Write(a));
  EXPECT_EQ(Unzip("t", a, folder).message(),
            "FileSystem | Diskfull |TXCreateDirError : failed to create the directory " + folder +
                "/sub;error mkdir " + folder + "/sub: refusing to follow a symbolic link");

  const std::string b = dir / "b.zip";
  ASSERT_FALSE(ZipBuilder().File("file.txt", "e").Write(b));
  EXPECT_EQ(Unzip("t", b, folder).message(),
            "FileSystem | FileNotFound |TXCreateDirError : failed to create the file " + folder +
                "/file.txt;error open " + folder + "/file.txt: too many levels of symbolic links");
  EXPECT_EQ(tree(outside), (std::vector<std::string>{"target.txt"}));
  EXPECT_EQ(ReadFile(outside + "/target.txt"), "untouched");
}

TEST(UnzipTest, FolderWithoutParentFailsBeforeAnyEntryIsRead) {
  TempDir dir;
  const std::string archive = dir / "a.zip";
  // The link entry would be refused if entries were looked at.
  ASSERT_FALSE(ZipBuilder().Symlink("link", "/").Write(archive));
  const std::string folder = dir / "missing/out";
  EXPECT_EQ(Unzip("t", archive, folder).message(),
            "FileSystem | Diskfull |TXCreateDirError : failed to create the directory " + folder +
                ";error mkdir " + folder + ": " + MissingFileText());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(UnzipTest, MissingTruncatedAndCorruptArchives) {
  TempDir dir;
  const std::string folder = dir / "out";
  const std::string missing = dir / "missing.zip";
  EXPECT_EQ(Unzip("t", missing, folder).message(),
            "FileSystem | FileNotFound |TXUnzipError : failed to open zip file " + missing +
                ";error open " + missing + ": " + MissingFileText());

  const std::string payload(20000, 'P');
  const std::string good = dir / "good.zip";
  ASSERT_FALSE(
      ZipBuilder().Stored(true).File("first.txt", "1").File("data.bin", payload).Write(good));
  std::string bytes = ReadFile(good);

  const std::string truncated = dir / "truncated.zip";
  WriteFile(truncated, bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(Unzip("t", truncated, folder).message(),
            "FileSystem | FileNotFound |TXUnzipError : failed to open zip file " + truncated +
                ";error zip: not a valid zip file");

  std::string damaged = bytes;
  std::size_t at = damaged.find(payload);
  ASSERT_NE(at, std::string::npos);
  damaged[at + 100] = 'Q';
  const std::string corrupt = dir / "corrupt.zip";
  WriteFile(corrupt, damaged);
  EXPECT_EQ(Unzip("t", corrupt, folder).message(),
            "FileSystem | Diskfull |TXFileCopyError : Error copying zip: checksum error");
  // Entries before the failing one stay extracted.
  EXPECT_EQ(ReadFile(folder + "/first.txt"), "1");
}

}  // namespace
}  // namespace tarvex::fsutil
