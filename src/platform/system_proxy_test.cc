/*
 * Runs a table of URLs, proxy settings and exception lists through the parser and compares each
 * outcome with the expected proxy URL. The parser takes everything as arguments, so no registry or
 * environment value has to be prepared and the rows may stand in any order.
 */
#include "platform/system_proxy.h"

#include <gtest/gtest.h>

namespace tarvex::platform {

namespace {

TEST(SystemProxySettingTest, ChoosesTheEntryForTheSchemeUnlessTheHostIsExempt) {
  // Stands for an empty result, so that a direct connection and a proxy URL can share the `want`
  // column.
  const std::string direct = "direct";
  struct Case {
    std::string url, proxy, bypass, want;
  } cases[] = {
      {"https://a.example.com/x", "proxy:3128", "", "http://proxy:3128"},
      {"http://a.example.com/x", "http://proxy:3128", "", "http://proxy:3128"},
      {"https://h/x", "http=p1:80;https=p2:443", "", "http://p2:443"},
      {"http://h/x", "HTTP=p1:80 https=p2:443", "", "http://p1:80"},
      {"https://h/x", "http=p1:80", "", direct},                     // no entry for https
      {"https://h/x", "p0:8080;https=p2:443", "", "http://p2:443"},  // the scheme's own wins
      {"http://h/x", "https=p2:443;p0:8080", "", "http://p0:8080"},
      {"https://h/x", "", "", direct},
      {"https://h/x", "proxy:99999", "", direct},
      {"not a url", "proxy:3128", "", direct},
      // Exceptions.
      {"https://intranet/x", "proxy:3128", "<local>", direct},
      {"https://intranet.corp/x", "proxy:3128", "<LOCAL>", "http://proxy:3128"},
      {"https://a.Example.com/x", "proxy:3128", "*.example.com", direct},
      {"https://example.com/x", "proxy:3128", "*.example.com", "http://proxy:3128"},
      {"https://10.1.2.3/x", "proxy:3128", "192.168.*;10.*", direct},
      {"https://h.example.com/x", "proxy:3128", "http://*.example.com", "http://proxy:3128"},
      {"http://h.example.com/x", "proxy:3128", "http://*.example.com", direct},
      {"https://h:8443/x", "proxy:3128", "h:8443", direct},
      {"https://h/x", "proxy:3128", "h:8443", "http://proxy:3128"},
      {"https://h/x", "proxy:3128", "h:443", direct},  // the scheme's default port
      {"https://hh/x", "proxy:3128", "h*h*h", "http://proxy:3128"},
      {"https://hxhyh/x", "proxy:3128", "h*h*h", direct},
  };
  for (const Case& c : cases) {
    // A failed EXPECT lets the remaining rows run, and the streamed inputs tell which row it was,
    // since every row fails at this same line. The pattern "h*h*h" shows the need: it takes three
    // separate h's, so "hh" must miss and "hxhyh" must match.
    EXPECT_EQ(ProxyFromSystemSetting(c.url, c.proxy, c.bypass).value_or(direct), c.want)
        << c.url << " | " << c.proxy << " | " << c.bypass;
  }
}

}  // namespace
}  // namespace tarvex::platform
