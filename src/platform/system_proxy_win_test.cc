/*
 * Writes connection records into the current user's registry and checks which proxy SystemProxyFor
 * then reports. SetUp opens the key and saves the existing value, each store overwrites it, and
 * TearDown puts the saved bytes back. The setting belongs to the user and not to the process, so
 * tests that change it must not run at the same time.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/system_proxy.h"

namespace tarvex::platform {
namespace {

constexpr wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kDefault[] = L"DefaultConnectionSettings";

// The user's Internet settings as the system stores them: a binary record of flags and
// length-prefixed texts. Restored after each test.
class WinSystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0,
                                KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    // With no buffer the call only reports the size. The result also tells TearDown whether to
    // write the old bytes back or to delete the value, so that a user who had none ends with none.
    had_ = ::RegQueryValueExW(key_, kDefault, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    if (had_) {
      saved_.resize(size);
      ::RegQueryValueExW(key_, kDefault, nullptr, nullptr, reinterpret_cast<BYTE*>(saved_.data()),
                         &size);
    }
  }
  void TearDown() override {
    if (had_) {
      ::RegSetValueExW(key_, kDefault, 0, REG_BINARY, reinterpret_cast<BYTE*>(saved_.data()),
                       static_cast<DWORD>(saved_.size()));
    } else {
      ::RegDeleteValueW(key_, kDefault);
    }
    ::RegCloseKey(key_);
  }

  // Lowest byte first on any host: 0x46 becomes the bytes 46 00 00 00.
  static void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // The length counts bytes and no terminator follows: "p1:3128" is stored as 7 and then its seven
  // characters.
  static void putText(std::string& out, const std::string& text) {
    put32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
  }

  // Flags: 1 direct, 2 a fixed proxy, 4 a configuration script, 8 detection.
  void store(std::uint32_t flags, const std::string& proxy, const std::string& bypass) {
    std::string record;
    put32(record, 0x46);
    put32(record, 1);
    put32(record, flags);
    putText(record, proxy);
    putText(record, bypass);
    putText(record, "");
    record.append(32, '\0');
    ASSERT_EQ(::RegSetValueExW(key_, kDefault, 0, REG_BINARY,
                               reinterpret_cast<const BYTE*>(record.data()),
                               static_cast<DWORD>(record.size())),
              ERROR_SUCCESS);
  }

  // An error comes back as its message, so a failed read appears in the mismatch with its reason.
  static std::string proxyFor(std::string_view url) {
    auto r = SystemProxyFor(url);
    if (!r.ok()) return r.error().message();
    return r->value_or("direct");
  }

  HKEY key_ = nullptr;
  bool had_ = false;
  std::string saved_;
};

TEST_F(WinSystemProxyTest, FollowsTheUsersFixedProxyAndItsExceptions) {
  // Flags 3 put the fixed proxy in force. "build.corp.example" is exempt through "*.corp.example",
  // and "intranet" through "<local>", having no dot.
  store(1 | 2, "http=p1:3128;https=p2:3129", "<local>;*.corp.example");
  EXPECT_EQ(proxyFor("https://download.example.com/f"), "http://p2:3129");
  EXPECT_EQ(proxyFor("http://download.example.com/f"), "http://p1:3128");
  EXPECT_EQ(proxyFor("https://build.corp.example/f"), "direct");
  EXPECT_EQ(proxyFor("https://intranet/f"), "direct");

  // The proxy written but switched off.
  store(1, "p1:3128", "");
  // The record still holds "p1:3128", so this shows that the flag decides and not the presence of
  // the text.
  EXPECT_EQ(proxyFor("https://download.example.com/f"), "direct");
}

}  // namespace
}  // namespace tarvex::platform
