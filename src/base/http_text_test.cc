#include "base/http_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex {
namespace {

// A name that is not a token names no header field: it must come back as written, so that the
// pipe and the web client key such a name alike.
TEST(HttpTextTest, HeaderNames) {
  struct Case {
    std::string in;
    bool valid;
    std::string canonical;
  } cases[] = {
      {"x-request-id", true, "X-Request-Id"},
      {"CONTENT-LENGTH", true, "Content-Length"},
      {"endpointID", true, "Endpointid"},
      {"a--b", true, "A--B"},
      {"-x", true, "-X"},
      {"x1-2y", true, "X1-2y"},
      {"!#$%&'*+-.^_`|~", true, "!#$%&'*+-.^_`|~"},
      {"", false, ""},
      {"bad name", false, "bad name"},
      {"x:y", false, "x:y"},
      {"caf\xC3\xA9-x", false, "caf\xC3\xA9-x"},
      {std::string("a\0b", 3), false, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidHeaderName(c.in), c.valid) << c.in;
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.canonical) << c.in;
  }
}

TEST(HttpTextTest, URLSchemes) {
  for (const char* good : {"http", "HTTPS", "socks5", "a+b-c.d"}) {
    EXPECT_TRUE(ValidURLScheme(good)) << good;
  }
  for (const char* bad : {"", "5socks", "+x", "ht tp", "ht_tp", "h\xC3\xA9"}) {
    EXPECT_FALSE(ValidURLScheme(bad)) << bad;
  }
}

TEST(HttpTextTest, BasicAuthorization) {
  EXPECT_EQ(BasicAuthorization("user", "p:ss"), "Basic dXNlcjpwOnNz");
  EXPECT_EQ(BasicAuthorization("", ""), "Basic Og==");
}

}  // namespace
}  // namespace tarvex
