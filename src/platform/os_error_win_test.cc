#include "platform/os_error_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "platform/file.h"
#include "platform/os_error.h"

namespace tarvex::platform {
namespace {

// Windows and Wine word their message tables differently; the program passes on whichever the
// system it runs on has.
bool oneOf(const std::string& text, std::initializer_list<const char*> wordings) {
  for (const char* w : wordings) {
    if (text == w) return true;
  }
  return false;
}

TEST(WindowsErrorTextTest, IsTheSystemsMessageWithoutItsLineBreak) {
  struct Case {
    unsigned long code;
    std::initializer_list<const char*> wordings;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, {"The system cannot find the file specified.", "File not found."}},
      {ERROR_ACCESS_DENIED, {"Access is denied.", "Access denied."}},
      {ERROR_ALREADY_EXISTS,
       {"Cannot create a file when that file already exists.", "File already exists."}},
  };
  for (const Case& c : cases) {
    const std::string text = WindowsErrorText(c.code);
    EXPECT_TRUE(oneOf(text, c.wordings)) << c.code << ": [" << text << "]";
  }
  // A number without a text still says which number it was.
  EXPECT_EQ(WindowsErrorText(0x2FFFFFFF), "Win32 error 805306367");
}

// Callers pass errno values and standard error codes, which must read in the same words as the
// Win32 error of the same meaning, so a missing file reads alike whichever layer noticed it.
TEST(WindowsErrorTextTest, ErrnoValuesAndStandardCodesReadAsTheirWin32Twin) {
  const std::string missing = WindowsErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ErrnoText(ENOENT), missing);
  EXPECT_EQ(ErrorCodeText(std::make_error_code(std::errc::no_such_file_or_directory)), missing);
  EXPECT_EQ(ErrorCodeText(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())), missing);
  EXPECT_EQ(ErrnoText(EACCES), WindowsErrorText(ERROR_ACCESS_DENIED));
  // Windows has no error for these; the C runtime's text, in the program's lower case.
  EXPECT_EQ(ErrorCodeText(std::make_error_code(std::errc::is_a_directory)), "is a directory");
}

TEST(WindowsErrorTextTest, OpeningAMissingFileNamesThePathAndTheSystemsReason) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "os_error_win_test_missing").string();
  auto file = File::Open(path, File::Mode::kRead);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "open " + path + ": " + WindowsErrorText(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(WindowsPathError("stat", "C:\\x", ERROR_ACCESS_DENIED).message(),
            "stat C:\\x: " + WindowsErrorText(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace tarvex::platform
