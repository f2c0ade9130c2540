#pragma once

// Which proxy a request to a URL should go through, as the environment and the user's system
// settings say. Results are proxy URLs ("http://proxy:3128", credentials included when the
// setting carries them); no value means a direct connection.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvex::platform {

// The standard proxy variables: HTTPS_PROXY for https URLs, HTTP_PROXY for http URLs, each in
// upper case or else lower case, unless NO_PROXY (or no_proxy) exempts the URL's host. NO_PROXY is
// a comma-separated list of "*" (everything), host names and domains ("example.com" covers its
// subdomains too, ".example.com" only the subdomains), addresses and CIDR blocks, each optionally
// with ":port". A value without a scheme is taken as http://. Read afresh on every call. A value
// that is not a proxy URL fails with "invalid proxy address in <variable>" (the value itself is
// not repeated: it may carry a password).
Result<std::optional<std::string>> ProxyFromEnvironment(std::string_view url);

// The current user's system proxy setting for `url`. On POSIX systems the environment is the
// system setting, so this is ProxyFromEnvironment. On Windows it is the user's Internet settings:
// an automatic configuration script or automatic detection when one is set and gives an answer,
// otherwise the fixed proxy and its exception list (ProxyFromSystemSetting). Fails only when the
// settings cannot be read at all ("system proxy settings: <the system's words>").
Result<std::optional<std::string>> SystemProxyFor(std::string_view url);

// A fixed system proxy setting applied to `url`, the way the Windows Internet settings hold it.
// `proxy` lists entries separated by semicolons or white space: "host:port" for every scheme, or
// "<scheme>=host:port" for one scheme ("http=a:3128;https=b:3129"); the URL's own scheme wins over
// the entry for every scheme, and a scheme with neither goes direct. `bypass` lists exceptions:
// host patterns where '*' stands for any text ("*.example.com", "10.*"), compared without regard
// to ASCII case, optionally with a scheme ("https://host") or a port ("host:8080"), and "<local>"
// for every host name without a dot. Results are URLs ("http://" added when the entry has no
// scheme); an entry that does not make a proxy URL means a direct connection. Pure; on every
// platform.
std::optional<std::string> ProxyFromSystemSetting(std::string_view url, std::string_view proxy,
                                                  std::string_view bypass);

}  // namespace tarvex::platform
