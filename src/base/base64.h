#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvex {

// Standard Base64 (RFC 4648) with padding.
std::string Base64Encode(std::string_view bytes);

// Standard Base64 with padding; line breaks are skipped. Fails with
// "illegal base64 data at input byte <n>", which never repeats the input.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tarvex
