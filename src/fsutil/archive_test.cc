#include "fsutil/archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

#include "fsutil/test_support.h"
#include "fsutil/whole_inflate.h"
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

// Content that deflates well but not to nothing, different for every `seed`.
std::string varied(std::size_t size, unsigned seed) {
  std::string out;
  out.reserve(size + 32);
  for (unsigned i = 0; out.size() < size; ++i) {
    out += "row " + std::to_string((i * 2654435761u + seed) % 100003) + ";\n";
  }
  out.resize(size);
  return out;
}

TEST(UnzipTest, EntriesEitherSideOfTheWholeEntryCapExtractAlike) {
  TempDir dir;
  const std::string archive = dir / "pkg.zip";
  // Sizes around the cap, in an order that makes each thread reuse its buffers for a smaller
  // entry after a larger one; an incompressible entry whose compressed form exceeds the cap.
  std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", varied(1000, 1)},  {"at-cap.bin", varied(kWholeEntryCap, 2)},
      {"b.txt", varied(10, 3)},    {"over-cap.bin", varied(kWholeEntryCap + 1, 4)},
      {"c.txt", varied(70000, 5)}, {"empty.txt", ""},
  };
  std::string noise(kWholeEntryCap, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i < noise.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&noise[i], &x, 8);
  }
  files.emplace_back("noise.bin", noise);
  ZipBuilder zip;
  zip.Stored(false, 1);  // the fastest level: the archive only has to be a deflated one
  for (const auto& [name, content] : files) zip.File(name, content);
  zip.Stored(true).File("stored.bin", varied(5000, 6));
  files.emplace_back("stored.bin", varied(5000, 6));
  ASSERT_FALSE(zip.Write(archive));

  for (unsigned threads : {1u, 4u}) {
    const std::string folder = dir / ("out" + std::to_string(threads));
    std::vector<EntryProblem> problems;
    ASSERT_FALSE(UnzipEach("t", archive, folder, problems, threads));
    EXPECT_TRUE(problems.empty());
    for (const auto& [name, content] : files) {
      EXPECT_TRUE(ReadFile(folder + "/" + name) == content) << name << ", threads " << threads;
    }
  }
}

// Offsets in a zip's records: the local header (its name's and extra field's lengths, then where
// the data starts) and the central directory's record of an entry (checksum, decoded size).
constexpr std::size_t kLocalNameLength = 26;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralCrc = 16;
constexpr std::size_t kCentralSize = 24;

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
void putLe32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(UnzipTest, DataThatDisagreesWithTheDirectoryIsRefusedOnEveryPath) {
  TempDir dir;
  const std::string copyError = "FileSystem | Diskfull |TXFileCopyError : Error copying ";
  const std::string inconsistent = copyError + "zip: not a valid zip file";
  const std::string checksum = copyError + "zip: checksum error";
  enum class Damage { kSizeUp, kSizeDown, kCrc, kBlockType };
  struct Case {
    const char* what;
    bool stored;
    std::size_t size;
    Damage damage;
    std::string want;
  } cases[] = {
      {"deflated, size stated one more", false, 5000, Damage::kSizeUp, inconsistent},
      {"deflated, size stated one less", false, 5000, Damage::kSizeDown, inconsistent},
      {"deflated above the cap, size one more", false, kWholeEntryCap + 10, Damage::kSizeUp,
       inconsistent},
      {"deflated above the cap, size one less", false, kWholeEntryCap + 10, Damage::kSizeDown,
       inconsistent},
      {"stored, size stated one more", true, 5000, Damage::kSizeUp, inconsistent},
      {"deflated, another checksum", false, 5000, Damage::kCrc, checksum},
      {"deflated above the cap, another checksum", false, kWholeEntryCap + 10, Damage::kCrc,
       checksum},
      {"deflated, reserved block type", false, 5000, Damage::kBlockType,
       copyError + "zip: zlib error: data error"},
  };
  for (const Case& c : cases) {
    const std::string good = dir / "good.zip";
    ASSERT_FALSE(ZipBuilder().Stored(c.stored, 1).File("data.bin", varied(c.size, 7)).Write(good));
    std::string bytes = ReadFile(good);
    const std::size_t central = bytes.rfind("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    switch (c.damage) {
      case Damage::kSizeUp:
      case Damage::kSizeDown:
        putLe32(bytes, central + kCentralSize,
                le32(bytes, central + kCentralSize) + (c.damage == Damage::kSizeUp ? 1 : -1));
        break;
      case Damage::kCrc:
        putLe32(bytes, central + kCentralCrc, le32(bytes, central + kCentralCrc) ^ 1);
        break;
      case Damage::kBlockType: {
        const std::size_t lengths = le32(bytes, kLocalNameLength);
        const std::size_t data = kLocalHeaderSize + (lengths & 0xffff) + (lengths >> 16);
        bytes[data] = static_cast<char>(bytes[data] | 0x06);
        break;
      }
    }
    const std::string damaged = dir / "damaged.zip";
    WriteFile(damaged, bytes);
    const std::string folder = dir / "out";
    EXPECT_EQ(Unzip("t", damaged, folder).message(), c.want) << c.what;
    std::vector<EntryProblem> problems;
    ASSERT_FALSE(UnzipEach("t", damaged, folder, problems, 2)) << c.what;
    ASSERT_EQ(problems.size(), 1u) << c.what;
    EXPECT_EQ(problems[0].Err.message(), c.want) << c.what;
  }
}

TEST(UnzipTest, UnzipEachWorksOutTheDigestsAskedOfFilesItWritesWhole) {
  TempDir dir;
  const std::string archive = dir / "pkg.zip";
  const std::string a = varied(3000, 8);
  ASSERT_FALSE(ZipBuilder()
                   .File("d/a.txt", a)
                   .File("unasked.txt", "u")
                   // Names a file system that ignores case takes for one file.
                   .File("Twin.txt", "first")
                   .File("twin.txt", "second")
                   .File("caf\xc3\xa9.txt", varied(100, 9))
                   .Stored(true)
                   .File("stored.txt", varied(100, 10))
                   .Write(archive));
  auto sum = [](const checksum::Type& type, const std::string& content) {
    checksum::StringReader reader(content);
    return *(*checksum::GetService(type))->Calculate(reader);
  };
  for (unsigned threads : {1u, 3u}) {
    ExtractDigests digests;
    for (const char* path :
         {"d/a.txt", "Twin.txt", "twin.txt", "caf\xc3\xa9.txt", "stored.txt", "missing.txt"}) {
      digests.Wanted[path] = {checksum::kMD5, checksum::kSHA256};
    }
    std::vector<EntryProblem> problems;
    ASSERT_FALSE(UnzipEach("t", archive, dir / ("out" + std::to_string(threads)), problems, threads,
                           &digests));
    EXPECT_TRUE(problems.empty());
    const std::unordered_map<std::string, std::map<std::string, std::string>> want{
        {"d/a.txt", {{"MD5", sum(checksum::kMD5, a)}, {"SHA256", sum(checksum::kSHA256, a)}}}};
    EXPECT_EQ(digests.Found, want) << "threads " << threads;
  }
}

TEST(UnzipTest, PeekEntryReadsOneWholeFileEntryWithinTheLimit) {
  TempDir dir;
  const std::string archive = dir / "pkg.zip";
  ASSERT_FALSE(ZipBuilder()
                   .File("manifest.json", "{\"a\":1}")
                   .File("sub/manifest.json", "{}")
                   .Dir("folder/")
                   .Write(archive));
  struct Case {
    std::string archive;
    std::string name;
    std::size_t limit;
    std::optional<std::string> want;
  } cases[] = {
      {archive, "manifest.json", 100, "{\"a\":1}"},
      {archive, "manifest.json", 7, "{\"a\":1}"},
      {archive, "manifest.json", 6, std::nullopt},
      {archive, "MANIFEST.json", 100, std::nullopt},
      {archive, "folder/", 100, std::nullopt},
      {archive, "missing.json", 100, std::nullopt},
      {dir / "missing.zip", "manifest.json", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeekEntry(c.archive, c.name, c.limit), c.want) << c.name << " " << c.limit;
  }
}

}  // namespace
}  // namespace tarvex::fsutil
