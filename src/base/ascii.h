#pragma once

// ASCII-only case and blank handling for texts the program compares: digest type names, log
// levels, OS names and JSON keys. Bytes outside ASCII are left as they are, whatever the locale.

#include <string>
#include <string_view>

namespace tarvex {

std::string AsciiUpper(std::string_view s);
std::string AsciiLower(std::string_view s);
// Equal when upper and lower case ASCII letters are taken as the same.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// The blanks: space, tab, line breaks, vertical tab, form feed.
bool IsAsciiSpace(char c);
// Without leading and trailing blanks.
std::string_view TrimSpace(std::string_view s);

}  // namespace tarvex
