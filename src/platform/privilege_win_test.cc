/*
 * Runs EnableProcessPrivilege on the real token of the test process, then reads the token back
 * with a separate handle instead of relying on the returned Error alone.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/privilege.h"
#include "platform/wide_win.h"

namespace tarvex::platform {
namespace {

// Whether the process token has `name` enabled now.
bool enabled(const wchar_t* name) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  UniqueHandle token(raw);
  PRIVILEGE_SET set{};
  set.PrivilegeCount = 1;
  set.Control = PRIVILEGE_SET_ALL_NECESSARY;
  if (!::LookupPrivilegeValueW(nullptr, name, &set.Privilege[0].Luid)) return false;
  BOOL result = FALSE;
  return ::PrivilegeCheck(token.get(), &set, &result) && result;
}

TEST(PrivilegeWinTest, EnablesAPrivilegeTheTokenHoldsAndRefusesAnUnknownName) {
  // An Error is true when it holds a failure, so false means success here. The token has to hold
  // this privilege already, because adjusting a token cannot add one.
  ASSERT_FALSE(EnableProcessPrivilege("SeDebugPrivilege"));
  EXPECT_TRUE(enabled(L"SeDebugPrivilege"));
  Error unknown = EnableProcessPrivilege("SeNoSuchPrivilege");
  EXPECT_TRUE(unknown);
  EXPECT_FALSE(unknown.message().empty());
}

}  // namespace
}  // namespace tarvex::platform
