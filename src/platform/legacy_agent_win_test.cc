#include <gtest/gtest.h>
#include <windows.h>

#include "platform/legacy_agent.h"
#include "platform/wide_win.h"

namespace tarvex::platform {
namespace {

// Writes the predecessor's key in one registry view and removes it from both views afterwards.
class WinLegacyAgentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KORVAD", view, 0);
    }
  }
  // False when this machine does not let the test write there.
  bool write(REGSAM view, DWORD type, const std::wstring& value) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KORVAD", 0, nullptr, 0,
                          KEY_SET_VALUE | view, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    LONG rc = ::RegSetValueExW(key, L"InstallationPath", 0, type,
                               reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    return rc == ERROR_SUCCESS;
  }
};

TEST_F(WinLegacyAgentTest, ReadsTheInstallationPathFromThe32BitViewOnly) {
  EXPECT_EQ(LegacyAgentInstallationPath(), "");
  if (!write(KEY_WOW64_64KEY, REG_SZ, L"C:\\Wrong View")) GTEST_SKIP() << "no write access";
  EXPECT_EQ(LegacyAgentInstallationPath(), "");

  ASSERT_TRUE(write(KEY_WOW64_32KEY, REG_SZ, L"C:\\Program Files (x86)\\KORVAD\\\x03B2"));
  EXPECT_EQ(LegacyAgentInstallationPath(), "C:\\Program Files (x86)\\KORVAD\\\xCE\xB2");

  // A value of another kind is no path.
  ASSERT_TRUE(write(KEY_WOW64_32KEY, REG_MULTI_SZ, L"C:\\A"));
  EXPECT_EQ(LegacyAgentInstallationPath(), "");
}

}  // namespace
}  // namespace tarvex::platform
