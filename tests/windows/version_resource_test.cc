// The shipped programs' version resources against the version record the program prints: read
// back through the system's version API and through the portable reader the tools use.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_version.h"
#include "platform/wide_win.h"
#include "testing/run_program.h"

namespace tarvex {
namespace {

// A field stays empty when its part of the resource cannot be read, so a program without one shows
// up as a mismatch in the test.
struct Resource {
  std::string fileVersion;     // the fixed part's file version, "a.b.c.d"
  std::string productVersion;  // the fixed part's product version
  std::string originalName;    // "\StringFileInfo\040904B0\OriginalFilename"
};

// Loads the whole version block into `data`, then queries the fixed part and the name separately,
// so one can be missing while the other is filled. Returns an empty Resource when the block cannot
// be sized or loaded.
Resource readResource(const std::string& path) {
  const std::wstring wide = platform::Widen(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<char> data(size);
  if (!::GetFileVersionInfoW(wide.c_str(), 0, size, data.data())) return {};
  Resource r;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  auto numbers = [](DWORD ms, DWORD ls) {
    return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
           std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
  };
  // The query hands back a pointer into `data`, not a copy, so `fixed` and `text` are good only
  // while that buffer lives.
  if (::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) &&
      length >= sizeof(VS_FIXEDFILEINFO)) {
    r.fileVersion = numbers(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    r.productVersion = numbers(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  }
  wchar_t* text = nullptr;
  if (::VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\OriginalFilename",
                       reinterpret_cast<void**>(&text), &length) &&
      length > 0) {
    // For a string value the length counts characters with the closing null, so "tarvex-tool.exe"
    // reports 16 and 15 are kept. The check for a length above 0 keeps the subtraction from
    // wrapping.
    r.originalName = platform::Narrow(std::wstring(text, length - 1));
  }
  return r;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(VersionResourceTest, ProgramsCarryTheNumbersOfTheVersionRecord) {
  const std::string program = TARVEX_PROGRAM;
  testing::ProgramOutcome printed =
      testing::RunProgram(program, std::vector<std::string>{"Version"},
                          std::filesystem::temp_directory_path());
  // Stops here if the program failed, before its output is parsed as JSON.
  ASSERT_EQ(printed.status, 0) << printed.err;
  const nlohmann::json record = nlohmann::json::parse(printed.out);
  const std::string productVersion = record.at("product_version").get<std::string>();
  const std::string fileVersion = record.at("file_version").get<std::string>();
  ASSERT_FALSE(productVersion.empty());

  for (const auto& [path, name] :
       {std::pair<std::string, std::string>{program, "platform-tarvex.exe"},
        {TARVEX_TOOL, "tarvex-tool.exe"}}) {
    SCOPED_TRACE(path);
    const Resource resource = readResource(path);
    EXPECT_EQ(resource.fileVersion, fileVersion);
    // The fixed part holds only numbers, so its product version is held to the record's file
    // version; the product version text is compared through the readers below.
    EXPECT_EQ(resource.productVersion, fileVersion);
    EXPECT_EQ(resource.originalName, name);
    // The string the agent compares versions by, through both readers.
    const platform::ProductVersionResult system = platform::ReadProductVersion(path);
    ASSERT_TRUE(system.ok()) << system.error.message();
    EXPECT_EQ(system.version, productVersion);
    const platform::ProductVersionResult portable =
        platform::ReadProductVersionFromImage(readBytes(path), path);
    ASSERT_TRUE(portable.ok()) << portable.error.message();
    EXPECT_EQ(portable.version, productVersion);
  }
}

}  // namespace
}  // namespace tarvex
