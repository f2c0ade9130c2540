/*
 * Checks the file and process helpers against real files in a fresh temporary folder and against a
 * real child program. Many tests walk a table of cases and compare whole error texts, built from
 * the platform's own wording so that they hold on POSIX and Windows alike. An Error tests false on
 * success, so ASSERT_FALSE or EXPECT_FALSE around a call that returns one means that the call
 * worked. Folder listings taken after the calls show whether a temporary file was left behind.
 * Tests about symbolic links skip themselves where the system makes none.
 */
#include "fsutil/file_utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "fsutil/test_support.h"
#include "testing/platform_facts.h"
#include "testing/run_program.h"

namespace tarvex::fsutil {
namespace {

namespace fs = std::filesystem;
using testsupport::KeptBits;
using testsupport::KeptPerms;
using testsupport::LogCapture;
using testsupport::MakeLink;
using testsupport::MissingFileText;
using testsupport::MissingFolderText;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kIsADirectory = platform::ErrnoText(EISDIR);
const std::string kChild = TARVEX_FSUTIL_TEST_CHILD;

// Names of the direct entries only, without their folder. A directory iterator gives no fixed
// order, so they are sorted to compare equal with a written-out list.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CopyFileTest, ReplacesLongerDestinationWithExactlyTheSourceBytes) {
  // Group and other write bits are what a umask would strip from a newly made file; a read-only
  // file is what Windows keeps of the bits.
  for (unsigned bits : {0600u, 0664u, 0666u, 0444u}) {
    // The trace prints the bits in decimal: a failure under 384 is the 0600 case.
    SCOPED_TRACE(bits);
    TempDir dir;
    WriteFile(dir / "src", "short");
    // Far longer than the five bytes of the source, so a copy that wrote over the old bytes
    // without cutting the file would leave a tail of x.
    WriteFile(dir / "dst", std::string(100000, 'x'));
    // Set only after the content is written, since 0444 would refuse an ordinary user that write.
    fs::permissions(dir / "dst", fs::perms(bits));
    // Differs from each of the tested destination bits, so on POSIX a copy that carried the
    // source's bits over would fail the check below.
    fs::permissions(dir / "src", fs::perms(0755));

    ASSERT_FALSE(CopyFile("t", dir / "src", dir / "dst"));
    EXPECT_EQ(ReadFile(dir / "dst"), "short");
    // The file being replaced keeps its own bits; nothing but the two files is left behind.
    EXPECT_EQ(KeptPerms(dir / "dst"), KeptBits(bits));
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"dst", "src"}));
  }
}

TEST(CopyFileTest, NewDestinationTakesTheSourceBits) {
  // The 0444 case needs the content to arrive although the finished file lets nobody write.
  for (unsigned bits : {0754u, 0444u}) {
    SCOPED_TRACE(bits);
    TempDir dir;
    // A new file's bits depend on the umask of whoever runs the test, so it is measured and not
    // assumed. With umask 027 the probe file gets 0640, the mask comes out as 026, and 0754 is
    // expected to become 0750.
    unsigned mask = testsupport::Umask(dir.path());
    WriteFile(dir / "src", std::string(600000, 'b'));  // more than one copy block
    fs::permissions(dir / "src", fs::perms(bits));
    ASSERT_FALSE(CopyFile("t", dir / "src", dir / "new"));
    EXPECT_EQ(ReadFile(dir / "new"), std::string(600000, 'b'));
    EXPECT_EQ(KeptPerms(dir / "new"), KeptBits(bits & ~mask));
  }
}

TEST(CopyFileTest, LinkAsDestinationReplacesItsTarget) {
  TempDir dir;
  WriteFile(dir / "src", "new content");
  WriteFile(dir / "real", "old");
  // MakeLink returns the reason no link could be made, and an empty string when there is one.
  if (std::string why = MakeLink(dir / "real", dir / "link"); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(CopyFile("t", dir / "src", dir / "link"));
  // Both checks are needed: a copy that renamed its result over the link would give the right
  // content through "link" but turn it into a plain file and leave "real" old.
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(ReadFile(dir / "real"), "new content");
}

// Sources the kernel's own copy does not handle: the bytes must still all arrive.
TEST(CopyFileTest, CopiesSourcesTheKernelCopyLeavesToReading) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  std::vector<std::string> sources = {dir / "empty"};
  // A file whose size the kernel does not know, and another file system where the machine has
  // one in memory: POSIX only (Windows copies every source through the buffer).
  if (!testing::kOnWindows) sources.push_back("/proc/self/mountinfo");
  // Borrows the random name of the temporary folder, so that test runs side by side do not share a
  // file in /dev/shm.
  std::string shm = "/dev/shm/" + dir.path().filename().string();
  if (!testing::kOnWindows && fs::is_directory("/dev/shm")) {
    WriteFile(shm, std::string(300000, 's'));
    sources.push_back(shm);
  }
  // The destination is the same for each source, so the first pass creates it and the later ones
  // replace what the pass before left there.
  for (const std::string& source : sources) {
    std::string want = ReadFile(source);
    ASSERT_FALSE(CopyFile("t", source, dir / "copy")) << source;
    EXPECT_EQ(ReadFile(dir / "copy"), want) << source;
  }
  std::error_code ignored;
  // Lies outside the temporary folder, so TempDir does not remove it. The error code form keeps a
  // failed removal from throwing.
  fs::remove(shm, ignored);
}

TEST(CopyFileTest, FailuresNameTheStepAndLeaveNoTemporaryFile) {
  TempDir dir;
  WriteFile(dir / "src", "abc");
  fs::create_directory(dir / "folder");
  WriteFile(dir / "dst", "keep");
  // The cases fail at successive steps: opening the source, opening the destination (its folder
  // missing, then a folder in its place), and reading. A folder as source gets past the opening
  // and fails at the first read, hence "read" in the last text.
  struct Case {
    std::string source, destination, want;
  } cases[] = {
      {dir / "missing", dir / "dst",
       "FileSystem | FileNotFound | TXFileCopyError : Unable to open source file " +
           (dir / "missing") + ", Error : open " + (dir / "missing") + ": " + MissingFileText()},
      {dir / "src", dir / "nofolder/dst",
       "FileSystem | FileNotFound | TXFileCopyError : Unable to open destination file " +
           (dir / "nofolder/dst") + ", Error : open " + (dir / "nofolder/dst") + ": " +
           MissingFolderText()},
      {dir / "src", dir / "folder",
       "FileSystem | FileNotFound | TXFileCopyError : Unable to open destination file " +
           (dir / "folder") + ", Error : open " + (dir / "folder") + ": " + kIsADirectory},
      {dir / "folder", dir / "dst",
       "FileSystem | Diskfull | TXFileCopyError : Unable to copy file. Source : " +
           (dir / "folder") + "  to Destination : " + (dir / "dst") + ", Error : read " +
           (dir / "folder") + ": " + kIsADirectory},
  };
  for (const auto& c : cases) {
    Error err = CopyFile("t", c.source, c.destination);
    EXPECT_EQ(err.message(), c.want);
  }
  // Two of the cases aim at this file, one failing before any byte is read and one at the read
  // itself; neither may touch its content.
  EXPECT_EQ(ReadFile(dir / "dst"), "keep");
  // Also shows that a failed copy does not create the missing "nofolder".
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"dst", "folder", "src"}));
}

// Replacing keeps the file's own bits exactly (the umask plays no part), a new file gets the
// asked-for bits less the umask, and nothing else is left behind.
TEST(WriteFileAtomicTest, ReplacesOrCreatesWithTheRightBits) {
  TempDir dir;
  unsigned mask = testsupport::Umask(dir.path());
  // A beforeBits of 0 means that no file exists beforehand. Where one does, newFileBits is still
  // passed as 0666 and must have no effect. For a new file the umask counts: with 022, 0766
  // becomes 0744.
  struct Case {
    std::string what, name, before;
    unsigned beforeBits, newFileBits, want;
  } cases[] = {
      {"private file stays private", "cfg.json", std::string(70000, 'o'), 0600, 0666, 0600},
      {"bits the umask would clear", "wide.json", "{}", 0777, 0666, 0777},
      {"read-only file stays read-only", "ro.json", "{}", 0444, 0666, 0444},
      {"new file", "new.json", "", 0, 0766, 0766 & ~mask},
      {"new read-only file", "new-ro.json", "", 0, 0444, 0444 & ~mask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.beforeBits != 0) {
      // Content first, bits second: a file already at 0444 could not be filled by an ordinary
      // user.
      WriteFile(dir / c.name, c.before);
      fs::permissions(dir / c.name, fs::perms(c.beforeBits));
    }
    ASSERT_FALSE(WriteFileAtomic(dir / c.name, "{\"a\": 1}\n", c.newFileBits));
    // Nine bytes replace 70000 in the first case, so leftovers of the old content would show.
    EXPECT_EQ(ReadFile(dir / c.name), "{\"a\": 1}\n");
    EXPECT_EQ(KeptPerms(dir / c.name), KeptBits(c.want));
  }
  // The list is in byte order, where '-' comes before '.', so "new-ro.json" stands ahead of
  // "new.json".
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"cfg.json", "new-ro.json", "new.json",
                                                           "ro.json", "wide.json"}));
}

TEST(WriteFileAtomicTest, ALinkIsWrittenThrough) {
  TempDir dir;
  // The target gets a folder of its own, apart from the link, so that the two places can be looked
  // at separately.
  fs::create_directory(dir / "real");
  WriteFile(dir / "real/cfg.json", "old");
  if (std::string why = MakeLink(dir / "real/cfg.json", dir / "link.json"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_FALSE(WriteFileAtomic(dir / "link.json", "new", 0666));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(ReadFile(dir / "real/cfg.json"), "new");
  // A temporary file made beside the target and not renamed or removed would show up here.
  EXPECT_EQ(listing(dir / "real"), (std::vector<std::string>{"cfg.json"}));
}

// A failure names the file the caller gave (never the temporary one), leaves the old content and
// removes the temporary file.
TEST(WriteFileAtomicTest, FailuresNameThePathAndLeaveTheOldFile) {
  TempDir dir;
  // The longest name a folder takes: the file exists, but no longer sibling name fits beside it.
  const std::string longest = dir / std::string(255, 'c');
  WriteFile(longest, "keep");
  fs::create_directory(dir / "folder");
  struct Case {
    std::string path, want;
  } cases[] = {
      // Windows words a name too long by what its file system makes of it (Wine: not found).
      {longest, "open " + longest + ": " + (testing::kOnWindows ? "" : "file name too long")},
      {dir / "folder", "open " + (dir / "folder") + ": " + kIsADirectory},
      {dir / "nofolder/cfg.json",
       "open " + (dir / "nofolder/cfg.json") + ": " + MissingFolderText()},
  };
  for (const Case& c : cases) {
    const std::string got = WriteFileAtomic(c.path, "new", 0666).message();
    // An expected text that ends in ": " stands for a system message that is not fixed: the answer
    // must begin with it and have at least one character more. Other cases must match in full.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(ReadFile(longest), "keep");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{std::string(255, 'c'), "folder"}));
  // The path that names a folder must not lead to a temporary file being made inside that folder.
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

TEST(WriteFileAtomicTest, TemporaryNamesAreHiddenSiblingsAndNeverRepeat) {
  std::set<std::string> seen;
  // Only the text of the names is checked, so /a/b need not exist. insert() gives false in second
  // for a name already seen, which is how a repeat among the thousand would be caught.
  for (int i = 0; i < 1000; ++i) {
    std::string name = TempSiblingName("/a/b/cfg.json");
    EXPECT_EQ(fs::path(name).parent_path(), fs::path("/a/b")) << name;
    EXPECT_TRUE(fs::path(name).filename().string().starts_with(".cfg.json.tmp-")) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
}

// A writer that died between making its stand-in and renaming it leaves the stand-in behind; the
// next write of the same file, by a later process, removes it and nothing else.
TEST(WriteFileAtomicTest, StandInsLeftByADeadWriterGoWithTheNextWrite) {
  TempDir dir;
  LogCapture log(dir);
  // A name made by the running process could belong to a write still under way in it, so a file of
  // this name has to survive the clearing.
  const std::string own = fs::path(TempSiblingName(dir / "cfg.json")).filename().string();
  std::vector<std::string> kept = {own, ".other.json.tmp-1-77-0", "cfg.json.tmp-1"};
  for (const std::string& name : kept) WriteFile(dir / name, "left");
  WriteFile(dir / ".cfg.json.tmp-1-77-0", "left by a dead writer");
  WriteFile(dir / ".copy.json.tmp-2-88-3", "left by a dead copy");
  WriteFile(dir / "copy.json", "old");  // a copy over a file goes through a stand-in

  ASSERT_FALSE(WriteFileAtomic(dir / "cfg.json", "new", 0666));
  // Takes the file just written as its source, so the order of the two calls matters: "copy.json"
  // can only end as "new" after the first has succeeded.
  ASSERT_FALSE(CopyFile("txn", dir / "cfg.json", dir / "copy.json"));

  kept.insert(kept.end(), {"cfg.json", "copy.json"});
  // The names were gathered in no order, while listing() returns them sorted.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(listing(dir.path()), kept);
  EXPECT_EQ(ReadFile(dir / "copy.json"), "new");
}

TEST(FileUtilsTest, DeletePathRemovesTreesAndAcceptsMissingPaths) {
  TempDir dir;
  LogCapture log(dir);
  // WriteFile makes the missing parent folders itself, so this one call builds the whole tree.
  WriteFile(dir / "tree/a/b.txt", "x");
  WriteFile(dir / "tree/ro.txt", "x");
  fs::permissions(dir / "tree/ro.txt", fs::perms(0444));
  EXPECT_FALSE(DeletePath("txn1", dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  // A read-only file goes as POSIX removes one: its folder's rights decide.
  WriteFile(dir / "single.txt", "x");
  fs::permissions(dir / "single.txt", fs::perms(0444));
  EXPECT_FALSE(DeletePath("txn1", dir / "single.txt"));
  EXPECT_FALSE(fs::exists(dir / "single.txt"));

  // A missing path counts as deleted: no error comes back, and only the log tells that there was
  // nothing to remove.
  EXPECT_FALSE(DeletePath("txn1", dir / "gone"));
  EXPECT_NE(log.Text().find("TXFileDeleteError  : file " + (dir / "gone") + " does not exist"),
            std::string::npos)
      << log.Text();
}

TEST(FileUtilsTest, DeletePathRemovesALinkInsideATreeNeverWhatItLeadsTo) {
  TempDir dir;
  WriteFile(dir / "tree/a/b.txt", "x");
  WriteFile(dir / "kept.txt", "x");
  // The link leads back up to the folder that holds the tree. A removal that followed it would
  // reach "kept.txt" and could meet the tree again from above.
  if (std::string why = MakeLink(dir.path(), dir / "tree/up"); !why.empty()) GTEST_SKIP() << why;
  EXPECT_FALSE(DeletePath("txn1", dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "kept.txt"));
}

TEST(FileUtilsTest, DeleteEmptyFolderRemovesOnlyAnEmptyFolder) {
  TempDir dir;
  LogCapture log(dir);
  fs::create_directories(dir / "empty");
  WriteFile(dir / "full/kept.txt", "x");
  WriteFile(dir / "file", "x");
  // There are three outcomes: true when the folder is gone afterwards, even if it was never there;
  // false when it holds something; an error when the path is not a folder. In the error case the
  // removed field is not looked at.
  struct Case {
    std::string path;
    bool removed, exists;
    std::string error;
  } cases[] = {
      {dir / "empty", true, false, ""},
      {dir / "full", false, true, ""},  // not a failure: left as it is
      {dir / "missing", true, false, ""},
      {dir / "file", false, true, "remove " + (dir / "file") + ": " + platform::ErrnoText(ENOTDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<bool> got = DeleteEmptyFolder("t", c.path);
    EXPECT_EQ(got.ok() ? std::string() : got.error().message(), c.error);
    // The value may be read only when there is one; on failure the text compared above is the
    // whole result.
    if (got.ok()) {
      EXPECT_EQ(*got, c.removed);
    }
    EXPECT_EQ(fs::exists(c.path), c.exists);
  }
  EXPECT_EQ(ReadFile(dir / "full/kept.txt"), "x");
}

TEST(FileUtilsTest, RenamePathReplacesAnExistingFile) {
  TempDir dir;
  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  EXPECT_FALSE(RenamePath("t", dir / "a", dir / "b"));
  EXPECT_EQ(ReadFile(dir / "b"), "A");
  // The first rename moved "a" away, so this one finds no source. The message names both paths,
  // source first.
  EXPECT_EQ(RenamePath("t", dir / "a", dir / "c").message(),
            "rename " + (dir / "a") + " " + (dir / "c") + ": " + MissingFileText());
}

TEST(FileUtilsTest, PathExistsAndMakeDirectory) {
  TempDir dir;
  WriteFile(dir / "file", "");
  EXPECT_TRUE(PathExists(dir / "file"));
  EXPECT_FALSE(PathExists(dir / "missing"));
  // A path below a plain file cannot exist. On POSIX the system reports this with a different
  // error from a missing name, and the answer must still be false.
  EXPECT_FALSE(PathExists(dir / "file/below"));

  EXPECT_FALSE(MakeDirectory(dir / "x/y/z"));
  EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
  // Making a folder that is already there is a success, so callers need not check first.
  EXPECT_FALSE(MakeDirectory(dir / "x/y/z"));
  Error err = MakeDirectory(dir / "file/sub");
  // rfind from position 0 tests for a prefix. The system's reason after it is left open and shown
  // only on failure.
  EXPECT_EQ(err.message().rfind("mkdir " + (dir / "file/sub") + ": ", 0), 0u) << err.message();
}

TEST(FileUtilsTest, ValidateChecksum) {
  TempDir dir;
  WriteFile(dir / "f", "hello\n");
  const std::string md5 = "b1946ac92492d2347c6235b4d2611184";
  const std::string sha256 = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
  const std::string wrongSha = "ErrChecksumInvalid";
  // An empty expected digest passes before the file is read, which is why a missing file is valid
  // in the first case and a read error in the last. White space around an MD5 digest is ignored,
  // but a SHA256 digest with a line end after it is refused. The type may be in either case and
  // have white space around it.
  struct Case {
    std::string path, expected, type;
    bool valid;
    std::string error;
  } cases[] = {
      {dir / "missing", "", "MD5", true, ""},
      {dir / "f", md5, "", true, ""},
      {dir / "f", "  " + md5 + "\n", "md5", true, ""},
      {dir / "f", md5, "MD5 ", true, ""},  // the type is read as GetType reads it
      {dir / "f", sha256, "\tsha256 ", true, ""},
      {dir / "f", sha256, "SHA256", true, ""},
      {dir / "f", "anything", "NONE", true, ""},
      {dir / "f", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "sha1", false,
       "Download | ChecksumValidationFailed | TXChecksumValidationError : Checksum cannot be "
       "verified or Failed to download the checksum with Error : ErrChecksumInvalid"},
      {dir / "f", sha256 + "\n", "SHA256", false,
       "Download | ChecksumValidationFailed | TXChecksumValidationError : Checksum cannot be "
       "verified or Failed to download the checksum with Error : ErrChecksumInvalid"},
      {dir / "f", md5, "CRC32", false,
       "Internal | Operational | TXChecksumValidationError : Error Occurred because No Validator "
       "for CheckSum Type : CRC32 is defined Err : ErrUnsupportedChecksumType"},
      {dir / "missing", md5, "MD5", false,
       "FileSystem | FileNotFound | TXChecksumValidationError : UnableToReadFile : Error "
       "Occurred while reading the file : " +
           (dir / "missing") + " & Error : open " + (dir / "missing") + ": " + MissingFileText()},
  };
  for (const auto& c : cases) {
    checksum::Verdict v = ValidateChecksum(c.path, c.expected, c.type);
    EXPECT_EQ(v.valid, c.valid) << c.type << " " << c.expected;
    // The error text is compared for valid verdicts too, where it must be empty.
    EXPECT_EQ(v.error.message(), c.error) << c.type << " " << c.expected;
  }
}

TEST(FileUtilsTest, DigestSizeAndKindOfPaths) {
  TempDir dir;
  LogCapture log(dir);
  WriteFile(dir / "f", "hello\n");
  EXPECT_EQ(CalculateMD5("t", dir / "f"), "b1946ac92492d2347c6235b4d2611184");
  // A failed digest is an empty string and a failed size is 0, the same as for an empty file, so
  // only the log tells the reason. The text is therefore fetched after both failing calls.
  EXPECT_EQ(CalculateMD5("t", dir / "missing"), "");
  EXPECT_EQ(GetFileSize("t", dir / "f"), 6);
  EXPECT_EQ(GetFileSize("t", dir / "missing"), 0);
  std::string text = log.Text();
  EXPECT_NE(text.find("ErrReadingFile ::  FileSystem | FileNotFound | TXChecksumValidationError : "
                      "UnableToReadFile"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ErrFileInfo ::  CalculateFileSize Error :: Size cannot be calculated due "
                      "to Error : stat " +
                      (dir / "missing") + ": " + MissingFileText()),
            std::string::npos)
      << text;

  // The "?" stands in for a failure, so an error cannot be mistaken for one of the real answers.
  EXPECT_EQ(GetFileType(dir.path().string()).value_or("?"), "DIRECTORY");
  EXPECT_EQ(GetFileType(dir / "f").value_or("?"), "REGULAR");
  EXPECT_EQ(GetFileType(dir / "missing").error().message(),
            "TXCheckFileTypeError : lstat " + (dir / "missing") + ": " + MissingFileText());
}

TEST(FileUtilsTest, ALinkIsNeitherFileNorFolder) {
  TempDir dir;
  WriteFile(dir / "f", "hello\n");
  if (std::string why = MakeLink(dir / "f", dir / "link"); !why.empty()) GTEST_SKIP() << why;
  // The call succeeds with an empty type. With "?" as the fallback, an error would not pass for
  // that empty answer.
  EXPECT_EQ(GetFileType(dir / "link").value_or("?"), "");
}

TEST(FileUtilsTest, ReadRawFileHeadTailAndWhole) {
  TempDir dir;
  LogCapture log(dir);
  WriteFile(dir / "ten", "0123456789");
  // With ten bytes in the file, a maximum of 4 gives "6789" from the tail and "0123" from the
  // head. A maximum beyond the length gives the whole file, and zero or less gives an empty text
  // without an error.
  struct Case {
    std::int64_t maximum;
    bool fromTail;
    std::string want;
  } cases[] = {{4, true, "6789"},          {4, false, "0123"}, {100, true, "0123456789"},
               {100, false, "0123456789"}, {0, false, ""},     {-3, true, ""}};
  for (const auto& c : cases) {
    auto got = ReadRawFile("t", dir / "ten", c.maximum, c.fromTail);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.maximum << " " << c.fromTail;
  }
  EXPECT_EQ(ReadRawFile("t", dir / "missing", 4, false).error().message(),
            "open " + (dir / "missing") + ": " + MissingFileText());
  // A folder gets past the opening and fails on reading, so the message begins with "read" where
  // the missing file's begins with "open".
  EXPECT_EQ(ReadRawFile("t", dir.path().string(), 4, false).error().message(),
            "read " + dir.path().string() + ": " + kIsADirectory);
  EXPECT_NE(
      log.Text().find("TXGetContentReadAllError Error while opening file at " + (dir / "missing")),
      std::string::npos);
}

TEST(ProcessTest, PipesWorkingFolderAndExitStatus) {
  TempDir dir;
  Command echo(kChild, {"echo"});
  // Both pipes are asked for before the start, so that the child is launched with them in place.
  auto in = echo.StdinPipe();
  auto out = echo.StdoutPipe();
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_FALSE(StartProcess(echo));
  ASSERT_FALSE((*in)->WriteAll("through the child", 17));
  // The child copies until its input ends. Without this close it would keep waiting for more, and
  // the read below would never see the end of the output.
  ASSERT_FALSE((*in)->Close());
  EXPECT_EQ(testing::ReadAll(**out), "through the child");
  EXPECT_FALSE(WaitProcess(echo));
  // A process can be waited for once; a second wait is an error and not a repeat of the first
  // result.
  EXPECT_EQ(WaitProcess(echo).message(), "exec: Wait was already called");

  // Arguments reach the program one by one, untouched by any shell.
  Command show(kChild, {"show", "3", "a b", "$HOME", "%PATH%", "\"quoted\" \\"});
  show.Dir = dir.path().string();
  auto showOut = show.StdoutPipe();
  ASSERT_FALSE(StartProcess(show));
  const std::string shown = testing::ReadAll(**showOut);
  const std::size_t bar = shown.find('|');
  ASSERT_NE(bar, std::string::npos) << shown;
  // The child reports its folder with links resolved, while the temporary path may lead through
  // one, so the expected side is resolved too.
  EXPECT_EQ(fs::path(shown.substr(0, bar)), fs::canonical(dir.path()));
  EXPECT_EQ(shown.substr(bar + 1), "a b|$HOME|%PATH%|\"quoted\" \\|");
  // A nonzero exit is reported as an error by the wait, and the bare code stays readable in
  // State().
  EXPECT_EQ(WaitProcess(show).message(), "exit status 3");
  ASSERT_TRUE(show.State().has_value());
  EXPECT_EQ(show.State()->code, 3);
}

TEST(ProcessTest, StartFailuresAndKill) {
  TempDir dir;
  Command missing(dir / "no-such-program", {});
  EXPECT_EQ(StartProcess(missing).message(),
            "fork/exec " + (dir / "no-such-program") + ": " + MissingFileText());
  // A failed start leaves the command as if never started, so waiting and killing are both refused
  // with the same text.
  EXPECT_EQ(WaitProcess(missing).message(), "exec: not started");
  EXPECT_EQ(KillProcess(missing).message(), "exec: not started");

  // The search path's name is the system's own ($PATH, %PATH%).
  Command unknown("tarvex-no-such-tool", {});
  EXPECT_TRUE(StartProcess(unknown).message().starts_with(
      "exec: \"tarvex-no-such-tool\": executable file not found in "));

  Command waiting(kChild, {"wait"});
  ASSERT_FALSE(StartProcess(waiting));
  // Ends the child long before its one-minute sleep is over. The kill itself succeeds; the wait
  // then reports the signal, and once the process has been waited for, a further kill finds it
  // finished.
  EXPECT_FALSE(KillProcess(waiting));
  EXPECT_EQ(WaitProcess(waiting).message(), "signal: killed");
  EXPECT_EQ(KillProcess(waiting).message(), "os: process already finished");
}

}  // namespace
}  // namespace tarvex::fsutil
