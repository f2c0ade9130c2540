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
// system setting, so this is ProxyFromEnvironment.
Result<std::optional<std::string>> SystemProxyFor(std::string_view url);

}  // namespace tarvex::platform
