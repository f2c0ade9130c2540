#include "platform/file_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/pe_writer.h"

namespace tarvex::platform {
namespace {

namespace fs = std::filesystem;

// On Windows files are read by the system's version API: a file it refuses is refused in the
// system's own words, and a damaged one at the step the system chooses. The portable reader is
// held to every word and step on every platform through the images given to it in memory.
#ifdef _WIN32
constexpr bool kSystemReadsFiles = true;
#else
constexpr bool kSystemReadsFiles = false;
#endif

using testing::BuildPeImage;
using testing::PeImageOptions;
using testing::PeWithProductVersion;

class FileVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("file_version_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, std::string_view bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path dir_;
};

// Where the version block with this key starts in an image, for aiming damage at one field.
std::size_t blockAt(const std::string& image, std::string_view key) {
  std::string utf16;
  for (char c : key) {
    utf16 += c;
    utf16 += '\0';
  }
  utf16 += std::string(2, '\0');
  std::size_t at = image.find(utf16);
  EXPECT_NE(at, std::string::npos) << key;
  return at - 6;
}

void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

TEST_F(FileVersionTest, ReadsProductVersionOfBothImageKinds) {
  for (bool pe32Plus : {false, true}) {
    SCOPED_TRACE(pe32Plus ? "PE32+" : "PE32");
    PeImageOptions o = PeWithProductVersion("10.0.17.1234");
    o.pe32Plus = pe32Plus;
    std::string path = write("core.exe", BuildPeImage(o).bytes);
    ProductVersionResult r = ReadProductVersion(path);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.version, "10.0.17.1234");
    EXPECT_TRUE(r.error.ok());
  }
}

TEST_F(FileVersionTest, UsesTheStringTableOfTheFirstTranslation) {
  PeImageOptions o;
  o.translations = {{{0x0407, 0x04E4}, {0x0409, 0x04B0}}};
  // The wanted table's key is written in lower case: keys match without regard to case.
  o.stringTables = {
      {"040904B0", {{"ProductVersion", "9.9.9"}}},
      {"040704e4", {{"FileVersion", "1.0"}, {"ProductVersion", "3.1.4 \xCE\xB2\xF0\x9F\x99\x82"}}}};
  ProductVersionResult r = ReadProductVersionFromImage(BuildPeImage(o).bytes);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.version, "3.1.4 \xCE\xB2\xF0\x9F\x99\x82");
}

TEST_F(FileVersionTest, EachMissingPieceFailsAtItsStep) {
  auto with = [](auto change) {
    PeImageOptions o;
    change(o);
    return o;
  };
  struct Case {
    const char* name;
    PeImageOptions options;
    VersionQueryStep step;
    std::string text;
  };
  const Case cases[] = {
      {"no resources", with([](PeImageOptions& o) { o.resources = false; }),
       VersionQueryStep::kInfoSize, "did not contain a resource section"},
      {"no version resource", with([](PeImageOptions& o) { o.versionResource = false; }),
       VersionQueryStep::kInfoSize, "resource type cannot be found"},
      {"no translation table", with([](PeImageOptions& o) { o.translations.reset(); }),
       VersionQueryStep::kTranslation, "\\VarFileInfo\\Translation not found"},
      {"empty translation table", with([](PeImageOptions& o) { o.translations.emplace(); }),
       VersionQueryStep::kTranslationEmpty, "\\VarFileInfo\\Translation has no entries"},
      {"no table for the translation", with([](PeImageOptions& o) {
         o.translations = {{{0x0407, 0x04E4}}};
       }),
       VersionQueryStep::kProductVersion, "\\StringFileInfo\\040704e4\\ProductVersion not found"},
      {"no ProductVersion", with([](PeImageOptions& o) {
         o.stringTables = {{"040904B0", {{"FileVersion", "1"}}}};
       }),
       VersionQueryStep::kProductVersion, "\\StringFileInfo\\040904b0\\ProductVersion not found"},
      {"no StringFileInfo", with([](PeImageOptions& o) { o.stringTables.clear(); }),
       VersionQueryStep::kProductVersion, "ProductVersion not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = BuildPeImage(c.options).bytes;
    std::string path = write("core.exe", image);
    ProductVersionResult r = ReadProductVersion(path);
    EXPECT_EQ(r.failedStep, c.step);
    EXPECT_EQ(r.version, "");
    if (!kSystemReadsFiles || c.step != VersionQueryStep::kInfoSize) {
      EXPECT_NE(r.error.message().find(c.text), std::string::npos) << r.error.message();
    }
    EXPECT_NE(r.error.message().find(path), std::string::npos) << r.error.message();

    ProductVersionResult fromMemory = ReadProductVersionFromImage(image, path);
    EXPECT_EQ(fromMemory.failedStep, c.step);
    EXPECT_NE(fromMemory.error.message().find(c.text), std::string::npos)
        << fromMemory.error.message();
  }
}

TEST_F(FileVersionTest, FilesThatAreNotImagesHaveNoVersionInformation) {
  std::string missing = (dir_ / "absent.exe").string();
  ProductVersionResult r = ReadProductVersion(missing);
  EXPECT_EQ(r.failedStep, VersionQueryStep::kInfoSize);
  if (kSystemReadsFiles) {
    EXPECT_EQ(r.error.message().rfind("open " + missing + ": ", 0), 0u) << r.error.message();
  } else {
    EXPECT_EQ(r.error.message(), "open " + missing + ": no such file or directory");
  }

  std::string mz(200, '\0');
  mz[0] = 'M';
  mz[1] = 'Z';
  mz[0x3C] = static_cast<char>(0xF0);  // the image header would lie past the end
  for (const std::string& path : {write("empty.exe", ""), write("text.exe", std::string(500, 'x')),
                                  write("mz.exe", mz), dir_.string()}) {
    SCOPED_TRACE(path);
    r = ReadProductVersion(path);
    EXPECT_EQ(r.failedStep, VersionQueryStep::kInfoSize);
    EXPECT_FALSE(r.error.ok());
  }
}

TEST_F(FileVersionTest, DamagedVersionTreeFailsAtTheStepThatMeetsIt) {
  testing::PeImage image = BuildPeImage(PeImageOptions{});
  auto damaged = [&](std::string_view key, std::size_t field, std::uint16_t value) {
    std::string b = image.bytes;
    std::size_t at = key.empty() ? image.versionOffset : blockAt(b, key);
    put16(b, at + field, value);
    return ReadProductVersionFromImage(b);
  };
  // wLength is at 0, wValueLength at 2.
  ProductVersionResult r = damaged("", 0, static_cast<std::uint16_t>(image.versionSize + 4));
  EXPECT_EQ(r.failedStep, VersionQueryStep::kRoot);
  r = damaged("", 0, 5);
  EXPECT_EQ(r.failedStep, VersionQueryStep::kRoot);
  r = damaged("", 2, 0xFFFF);  // the fixed information would run past the root block
  EXPECT_EQ(r.failedStep, VersionQueryStep::kRoot);

  r = damaged("Translation", 2, 2);
  EXPECT_EQ(r.failedStep, VersionQueryStep::kTranslation);
  EXPECT_NE(r.error.message().find("4-byte entries"), std::string::npos) << r.error.message();
  r = damaged("Translation", 2, 400);
  EXPECT_EQ(r.failedStep, VersionQueryStep::kTranslation);
  EXPECT_NE(r.error.message().find("does not fit"), std::string::npos) << r.error.message();
  // A child longer than its parent ends the search for it.
  r = damaged("VarFileInfo", 0, 0x7000);
  EXPECT_EQ(r.failedStep, VersionQueryStep::kTranslation);

  // Some resource tools count the text's bytes rather than its characters: the text is still
  // read, bounded by its block and cut at its NUL.
  r = damaged("ProductVersion", 2, 16);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.version, "1.2.3.4");
  r = damaged("ProductVersion", 2, 3);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.version, "1.2");
}

TEST_F(FileVersionTest, TruncatedImagesFailWithoutReadingPastTheirEnd) {
  for (bool pe32Plus : {false, true}) {
    SCOPED_TRACE(pe32Plus ? "PE32+" : "PE32");
    PeImageOptions o;
    o.pe32Plus = pe32Plus;
    testing::PeImage image = BuildPeImage(o);
    const std::size_t needed = image.versionOffset + image.versionSize;
    for (std::size_t cut = 0; cut <= image.bytes.size(); ++cut) {
      // A copy of exactly `cut` bytes, so the sanitiser sees any read past it.
      std::vector<char> bytes(image.bytes.begin(), image.bytes.begin() + cut);
      ProductVersionResult r =
          ReadProductVersionFromImage(std::string_view(bytes.data(), bytes.size()));
      if (cut < needed) {
        ASSERT_FALSE(r.ok()) << "cut at " << cut;
        ASSERT_EQ(r.failedStep, VersionQueryStep::kInfoSize) << "cut at " << cut;
      } else {
        ASSERT_TRUE(r.ok()) << "cut at " << cut << ": " << r.error.message();
        ASSERT_EQ(r.version, "1.2.3.4");
      }
    }
    // The file path goes through the same checks.
    for (std::size_t cut : {std::size_t{63}, std::size_t{300}, needed - 1}) {
      std::string path = write("cut.exe", image.bytes.substr(0, cut));
      ProductVersionResult r = ReadProductVersion(path);
      EXPECT_FALSE(r.ok()) << cut;
      if (!kSystemReadsFiles) {
        EXPECT_EQ(r.failedStep, VersionQueryStep::kInfoSize) << cut;
      }
    }
  }
}

TEST_F(FileVersionTest, SurvivesAnyDamagedByte) {
  for (bool pe32Plus : {false, true}) {
    PeImageOptions o;
    o.pe32Plus = pe32Plus;
    testing::PeImage image = BuildPeImage(o);
    for (std::size_t at = 0; at < image.versionOffset + image.versionSize; ++at) {
      for (char value : {'\0', '\x01', '\x7F', '\x80', '\xFF'}) {
        std::vector<char> bytes(image.bytes.begin(), image.bytes.end());
        bytes[at] = value;
        ProductVersionResult r =
            ReadProductVersionFromImage(std::string_view(bytes.data(), bytes.size()));
        // Either outcome is fine; a failure must say why.
        EXPECT_EQ(r.ok(), r.error.ok()) << "byte " << at;
      }
    }
  }
}

}  // namespace
}  // namespace tarvex::platform
