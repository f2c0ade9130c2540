// Binding libcurl at run time: the system's library fills the whole table, and a missing or
// wrong library is an error that names it rather than a crash on the first request.

#include "net/curl_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/platform_facts.h"

namespace tarvex::net {
namespace {

using ::testing::HasSubstr;

// On Windows libcurl runs on Schannel, with no OpenSSL calls to bind; elsewhere the TLS handshake
// time-out relies on that hook, the system's libcurl using OpenSSL.
constexpr bool kTlsHook = !tarvex::testing::kOnWindows;
constexpr const char* kMissingLibrary = tarvex::testing::kOnWindows
                                            ? "libtarvex-no-such-library.dll"
                                            : "libtarvex-no-such-library.so.9";
// A system library without libcurl's calls.
constexpr const char* kOtherLibrary = tarvex::testing::kOnWindows ? "version.dll" : "libz.so.1";

TEST(CurlLibraryTest, TheSystemLibraryIsBoundWithItsTlsHook) {
  auto c = Curl();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->hasTlsHook(), kTlsHook);
  EXPECT_EQ(*Curl(), *c) << "bound once";
  char* out = nullptr;
  CURLU* u = (*c)->url();
  ASSERT_EQ((*c)->url_set(u, CURLUPART_URL, "https://example.test:8443/x", 0), CURLUE_OK);
  ASSERT_EQ((*c)->url_get(u, CURLUPART_PORT, &out, 0), CURLUE_OK);
  EXPECT_STREQ(out, "8443");
  (*c)->free(out);
  (*c)->url_cleanup(u);
}

TEST(CurlLibraryTest, AMissingOrWrongLibraryIsAnErrorNamingIt) {
  struct Case {
    std::string file;
    std::string says;
  } cases[] = {
      {kMissingLibrary, kMissingLibrary},
      // A real library without libcurl's calls: the first one missing is named.
      {kOtherLibrary, std::string(kOtherLibrary) + ": undefined symbol: curl_global_init"},
  };
  for (const Case& c : cases) {
    auto bound = BindCurlLibrary(c.file);
    ASSERT_FALSE(bound.ok()) << c.file;
    EXPECT_THAT(bound.error().message(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace tarvex::net
