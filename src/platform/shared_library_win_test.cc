#include <gtest/gtest.h>
#include <windows.h>

#include "platform/shared_library.h"

namespace tarvex::platform {
namespace {

TEST(SharedLibraryWinTest, BindsASystemLibraryAndFindsItsExports) {
  auto lib = SharedLibrary::Open("kernel32.dll");
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  // The very function the program would get when linked with it.
  EXPECT_EQ(lib->Symbol("GetTickCount64"), reinterpret_cast<void*>(&::GetTickCount64));
  EXPECT_EQ(lib->Symbol("NoSuchFunctionAnywhere"), nullptr);

  auto missing = SharedLibrary::Open("tarvex-no-such-library.dll");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("tarvex-no-such-library.dll: ", 0), 0u)
      << missing.error().message();
}

}  // namespace
}  // namespace tarvex::platform
