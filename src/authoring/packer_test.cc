/*
 * Runs Pack on small folders built in a temporary directory and looks at the archive, the findings
 * and the errors that result. PackerTest supplies the folder and the output path, and DigestTest
 * adds a table of digest fields to it. Archives are read back through the installer's Unzip and
 * through libzip directly, so the manifest's bytes and the entries' names and modes are compared
 * as stored. Refused packages are compared with what ValidatePackage says about an equivalent
 * archive made by ZipBuilder.
 */
#include "authoring/packer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "authoring/package_validator.h"
#include "fsutil/archive.h"
#include "testing/zip_builder.h"

namespace tarvex::authoring {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The three digests of "hello\n", the content the digest tests give bin/tool.exe.
constexpr char kMD5[] = "b1946ac92492d2347c6235b4d2611184";
constexpr char kSHA1[] = "f572d396fae9206628714fb2ce00f72e94f2258f";
constexpr char kSHA256[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// Binary mode keeps line endings as stored, which the byte comparisons rely on. A file that cannot
// be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the bytes are on hand for the
  // Pack call that follows.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The names and Unix modes of an archive's entries, in archive order.
[[maybe_unused]] std::vector<std::string> EntriesOf(const fs::path& zipPath) {
  std::vector<std::string> out;
  int err = 0;
  zip_t* z = zip_open(zipPath.string().c_str(), ZIP_RDONLY, &err);
  // A failed open becomes an entry of its own, so the comparison in the test fails with readable
  // words.
  if (z == nullptr) return {"cannot open"};
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z, i, 0, &system, &attributes);
    char mode[16];
    // The Unix mode sits in the upper 16 bits; in octal a plain file prints as 100644, its type
    // bits included.
    std::snprintf(mode, sizeof mode, " %o", attributes >> 16);
    out.push_back(zip_get_name(z, i, 0) + std::string(mode));
  }
  zip_close(z);
  return out;
}

// Findings are compared as formatted lines, which makes a mismatch legible in the test's output.
std::vector<std::string> Lines(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) out.push_back(FormatFinding(f));
  return out;
}

// Each test gets a directory with a random suffix, so runs side by side do not share files. The
// output lies next to the packed folder, not in it, unless a test chooses otherwise.
class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("packer-" + std::to_string(std::random_device()()));
    fs::create_directories(folder());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path folder() const { return dir_ / "pkg"; }
  fs::path output() const { return dir_ / "pkg.zip"; }
  std::string packedManifest() const {
    const fs::path out = dir_ / "unpacked";
    // Cleared first, so a manifest from an earlier unpacking cannot be mistaken for the current
    // one.
    fs::remove_all(out);
    EXPECT_FALSE(fsutil::Unzip("test", output().string(), out.string()));
    return read(out / "manifest.json");
  }

  fs::path dir_;
};

// The author's manifest, with one File Add whose digest fields are `fields`.
std::string Manifest(const std::string& fields) {
  // `fields` follows the last fixed member directly, so it must be empty or begin with a comma.
  // Tests build both the input and the expected manifest with it, so any other changed byte shows
  // up as a difference.
  return "{\n  \"name\": \"demo\",\n  \"minimumAgentVersion\": \"2.0.0.0\",\n"
         "  \"operations\": [\n    {\n      \"type\": \"File\",\n      \"action\": \"Add\",\n"
         "      \"name\": \"bin/tool.exe\",\n      \"installationPath\": \"bin\"" +
         fields + "\n    }\n  ]\n}\n";
}

struct DigestCase {
  const char* name;
  std::string fields;      // the digest fields as written
  std::string digestType;  // --digest
  std::string wantFields;  // as packed
};

class DigestTest : public PackerTest, public ::testing::WithParamInterface<DigestCase> {};

// Packs one operation and compares the whole manifest text, not its parsed values, because
// spacing, key case and member order have to survive too.
TEST_P(DigestTest, FillsTheDigestAndKeepsEveryOtherByte) {
  write(folder() / "manifest.json", Manifest(GetParam().fields));
  write(folder() / "bin" / "tool.exe", "hello\n");
  auto outcome = Pack({folder().string(), output().string(), GetParam().digestType});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_TRUE(outcome->Written) << ::testing::PrintToString(Lines(outcome->Findings));
  EXPECT_EQ(packedManifest(), Manifest(GetParam().wantFields));
  ASSERT_EQ(outcome->Filled.size(), 1u);
  EXPECT_EQ(outcome->Filled[0].Location, "manifest.json: operations[0].fileHash");
  // What the validator finds in the result: no error (the digest is checked there too).
  EXPECT_FALSE(HasErrors(ValidatePackage(output().string(), {})));
}

// The cases cover both kinds of edit. With nothing stated, two members are appended. With "sha1"
// stated, the given MD5 is ignored and only the hash is added, copying the " : " of the member
// before it. A present hash, "0000" or null, is replaced where it stands, even under the key
// FILEHASH.
INSTANTIATE_TEST_SUITE_P(
    Types, DigestTest,
    ::testing::Values(
        DigestCase{"NoneStatedTakesTheDefault", "", "SHA256",
                   std::string(",\n      \"fileHash\": \"") + kSHA256 +
                       "\",\n      \"fileHashType\": \"SHA256\""},
        DigestCase{"NoneStatedTakesTheOneGiven", "", "MD5",
                   std::string(",\n      \"fileHash\": \"") + kMD5 +
                       "\",\n      \"fileHashType\": \"MD5\""},
        DigestCase{"AStatedTypeIsKeptAsWritten", ",\n      \"fileHashType\" : \"sha1\"", "MD5",
                   std::string(",\n      \"fileHashType\" : \"sha1\",\n      \"fileHash\" : \"") +
                       kSHA1 + "\""},
        DigestCase{"AStaleDigestIsReplacedInPlace",
                   ",\n      \"fileHash\": \"0000\",\n      \"fileHashType\": \"SHA256\"", "MD5",
                   std::string(",\n      \"fileHash\": \"") + kSHA256 +
                       "\",\n      \"fileHashType\": \"SHA256\""},
        DigestCase{"KeysInAnotherCaseAreTheOnesTheReaderTakes",
                   ", \"FILEHASH\": null, \"FileHashType\": \"MD5\"", "SHA256",
                   std::string(", \"FILEHASH\": \"") + kMD5 + "\", \"FileHashType\": \"MD5\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither manifest receives a digest: in the first the existing file belongs to an operation of
// unknown type and the other file is missing, and the second does not parse. Pack therefore checks
// the author's exact text, and its findings can be compared line by line with those for an archive
// zipped by hand.
TEST_F(PackerTest, RefusesWhatValidateRefusesWithItsFindingsAndWritesNothing) {
  const std::string manifests[] = {
      // No minimum agent version, an unknown operation type, a file the manifest names but the
      // folder lacks.
      R"({"name": "bad", "operations": [
    {"type": "Fiel", "action": "Add", "name": "a.txt"},
    {"type": "File", "action": "Add", "name": "missing.dll", "installationPath": "bin"}]})",
      // Not JSON at all: nothing can be filled, and the reader's own words say why.
      R"({"name": "bad", "minimumAgentVersion": "2.0.0.0", "operations": [
    {"type": "File", "action": "Add", "name": "a.txt", "installationPath": "bin"},]})",
  };
  for (const std::string& manifest : manifests) {
    SCOPED_TRACE(manifest);
    write(folder() / "manifest.json", manifest);
    write(folder() / "a.txt", "a");
    const fs::path zipped = dir_ / "by-hand.zip";
    ASSERT_FALSE(testing::ZipBuilder()
                     .File("a.txt", "a")
                     .File("manifest.json", manifest)
                     .Write(zipped.string()));
    const std::vector<Finding> expected = ValidatePackage(zipped.string(), {});
    ASSERT_TRUE(HasErrors(expected));

    auto outcome = Pack({folder().string(), output().string(), "SHA256"});
    // Refusal over findings is an ok Result with `Written` false, unlike the errors of a folder
    // that cannot be packed.
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_FALSE(outcome->Written);
    EXPECT_EQ(Lines(outcome->Findings), Lines(expected));
    EXPECT_FALSE(fs::exists(output()));
    // Filling happens on a copy in memory, so the author's manifest must be unchanged.
    EXPECT_EQ(read(folder() / "manifest.json"), manifest);
  }
}

// Packs twice with changed file times in between and expects identical bytes. The names are chosen
// for the sort: "Z.txt" precedes "a.txt" by byte value, though not alphabetically.
TEST_F(PackerTest, TheSameFolderAlwaysGivesTheSameBytes) {
  write(folder() / "manifest.json", Manifest(""));
  write(folder() / "bin" / "tool.exe", "hello\n");
  write(folder() / "a.txt", "a");
  write(folder() / "Z.txt", "z");
  fs::permissions(folder() / "bin" / "tool.exe", fs::perms::owner_exec, fs::perm_options::add);
  // The output inside the folder it packs is left out of the archive.
  const fs::path inside = folder() / "pkg.zip";
  auto first = Pack({folder().string(), inside.string(), "SHA256"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->Written);
  const std::string bytes = read(inside);
  // The manifest, the tool and the two text files; the output is not counted.
  EXPECT_EQ(first->Files, 4u);

  // Other times on every file, and the first archive now sitting in the folder.
  for (const auto& e : fs::recursive_directory_iterator(folder())) {
    // Files only: Windows gives no folder's time to std::filesystem, and folders are not stored.
    if (!e.is_regular_file()) continue;
    // Fifty hours back, well beyond the two-second steps of zip times, so a stored file time would
    // show in the bytes.
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(50));
  }
  // This time the output already exists in the folder, so it has to be recognised and left out for
  // the bytes to match.
  auto second = Pack({folder().string(), inside.string(), "SHA256"});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(read(inside), bytes);
#ifndef _WIN32
  EXPECT_THAT(EntriesOf(inside), ElementsAre("Z.txt 100644", "a.txt 100644", "bin/tool.exe 100755",
                                             "manifest.json 100644"));
#endif
  // No stand-in of the crash-safe writer is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder()))
    names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("Z.txt", "a.txt", "bin", "manifest.json", "pkg.zip"));
}

// Each case prepares a folder, packs it and expects an error containing `want`, with no output
// left behind.
TEST_F(PackerTest, AFolderThatCannotBePackedIsAClearError) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string digestType;
    std::string want;
  };
  const Case cases[] = {
      {"no manifest", [] {}, "SHA256", "no manifest.json in "},
      {"unknown digest type", [&] { write(folder() / "manifest.json", Manifest("")); }, "SHA512",
       "unknown digest type \"SHA512\": MD5, SHA1 or SHA256"},
#ifndef _WIN32
      {"a link",
       [&] {
         // The manifest is valid and the link points to a file inside the folder, so the link
         // itself is the only ground for refusal.
         write(folder() / "manifest.json", Manifest(""));
         fs::create_symlink("manifest.json", folder() / "link.json");
       },
       "SHA256", "link.json is a symbolic link"},
#endif
  };
  for (const Case& c : cases) {
    // Starts each case from an empty folder; a manifest left by an earlier case would otherwise
    // hide or alter the error expected.
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.prepare();
    auto outcome = Pack({folder().string(), output().string(), c.digestType});
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_THAT(outcome.error().message(), HasSubstr(c.want)) << c.name;
    EXPECT_FALSE(fs::exists(output())) << c.name;
  }
}

}  // namespace
}  // namespace tarvex::authoring
