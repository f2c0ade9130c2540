// Binding libcurl at run time: the system's library fills the whole table, and a missing or
// wrong library is an error that names it rather than a crash on the first request.

#include "net/curl_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvex::net {
namespace {

using ::testing::HasSubstr;

TEST(CurlLibraryTest, TheSystemLibraryIsBoundWithItsTlsHook) {
  auto c = Curl();
  ASSERT_TRUE(c.ok()) << c.error().message();
  // The TLS handshake time-out relies on the hook: the system's libcurl uses OpenSSL.
  EXPECT_TRUE((*c)->hasTlsHook());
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
    const char* file;
    const char* says;
  } cases[] = {
      {"libtarvex-no-such-library.so.9", "libtarvex-no-such-library.so.9"},
      // A real library without libcurl's calls: the first one missing is named.
      {"libz.so.1", "libz.so.1: undefined symbol: curl_global_init"},
  };
  for (const Case& c : cases) {
    auto bound = BindCurlLibrary(c.file);
    ASSERT_FALSE(bound.ok()) << c.file;
    EXPECT_THAT(bound.error().message(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace tarvex::net
