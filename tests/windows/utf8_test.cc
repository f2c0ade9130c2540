// Text inside the program is UTF-8, and on Windows it reaches the system by two routes: the
// platform layer's Widen and the wide functions, and the narrow functions of the C runtime
// (argv, getenv, fopen, std::fstream opened by a std::string). The manifest every program of the
// Windows build carries (cmake/windows/program.manifest) makes the process code page UTF-8, so
// that both routes name the same file. These tests hold the second route to the first.
//
// One route stays outside the code page: libstdc++ builds a std::filesystem::path from a
// std::string byte by byte (its C runtime has no UTF-8 locale), whatever the manifest says. A path
// made from UTF-8 text is made from a std::u8string (or through Widen); docs/windows.md says why.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Utf8(std::u8string_view text) { return std::string(text.begin(), text.end()); }

struct Name {
  std::u8string_view utf8;
  std::wstring_view wide;
};

// Two-, three- and four-byte sequences (the last a surrogate pair in UTF-16), and characters that
// some ANSI code pages have at other byte values than Latin-1.
const Name kNames[] = {
    {u8"caf\u00e9.txt", L"caf\u00e9.txt"},
    {u8"\u65e5\u672c\u8a9e", L"\u65e5\u672c\u8a9e"},
    {u8"\u00c4\u00d6\u00dc \u00df \u20ac", L"\u00c4\u00d6\u00dc \u00df \u20ac"},
    {u8"smile \U0001F600.log", L"smile \U0001F600.log"},
};

class Utf8Test : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_NE(GetTempPathW(MAX_PATH + 1, temp), 0u);
    dir_ = fs::path(temp) / (L"tarvex-utf8-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The names of the folder's entries, as the wide API stores them.
  std::vector<std::wstring> Listing() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir_.native() + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
  }

  std::string NarrowDir() const {
    auto text = dir_.u8string();
    return std::string(text.begin(), text.end()) + "\\";
  }

  fs::path dir_;
};

TEST_F(Utf8Test, ProcessCodePageIsUtf8) { EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8)); }

// A file written by its UTF-8 name through the narrow route carries the right wide name, reads
// back by both routes, and lists as the same UTF-8 text.
TEST_F(Utf8Test, NarrowFileNamesAreUtf8) {
  for (const Name& name : kNames) {
    SCOPED_TRACE(Utf8(name.utf8));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string narrow = NarrowDir() + Utf8(name.utf8);

    { std::ofstream(narrow, std::ios::binary) << "narrow"; }
    EXPECT_EQ(Listing(), std::vector<std::wstring>{std::wstring(name.wide)});

    std::ifstream byNarrowName(narrow, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(byNarrowName), {}), "narrow");
    std::ifstream byPath(dir_ / fs::path(name.utf8), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(byPath), {}), "narrow");

    std::vector<std::u8string> listed;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      listed.push_back(entry.path().filename().u8string());
    }
    EXPECT_EQ(listed, std::vector<std::u8string>{std::u8string(name.utf8)});
  }
}

// A child's argv and environment arrive as UTF-8 when the parent passed the text through the wide
// API, as the platform layer starts every program.
TEST_F(Utf8Test, ArgumentsAndEnvironmentArriveAsUtf8) {
  for (const Name& name : kNames) {
    SCOPED_TRACE(Utf8(name.utf8));
    const fs::path output = dir_ / L"echo.txt";
    fs::remove(output);
    ASSERT_TRUE(SetEnvironmentVariableW(L"TARVEX_UTF8_PROBE", std::wstring(name.wide).c_str()));
    std::wstring program = fs::path(TARVEX_UTF8_ECHO).make_preferred().native();
    std::wstring commandLine =
        L"\"" + program + L"\" \"" + std::wstring(name.wide) + L"\" \"" + output.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &child))
        << GetLastError();
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD exitCode = 1;
    GetExitCodeProcess(child.hProcess, &exitCode);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    SetEnvironmentVariableW(L"TARVEX_UTF8_PROBE", nullptr);
    ASSERT_EQ(exitCode, 0u);

    std::ifstream echoed(output, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(echoed), {}),
              Utf8(name.utf8) + "\n" + Utf8(name.utf8) + "\n");
  }
}

}  // namespace
