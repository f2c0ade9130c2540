#pragma once

// How a program and its arguments become the one command-line text a Windows process receives,
// so that the standard parsing of that text (the C runtime's and CommandLineToArgvW's) gives the
// child exactly the arguments it was handed. Pure text work, built on every platform.

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform {

// One argument, quoted only where it must be: an empty argument or one holding a blank, a tab, a
// line break or a double quote is wrapped in double quotes; inside them a quote is escaped with
// a backslash and the backslashes before a quote or before the closing quote are doubled.
// Backslashes anywhere else stand for themselves.
std::string QuoteCommandLineArgument(std::string_view argument);

// The program and its arguments, each quoted as above, joined by single blanks.
std::string JoinCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace tarvex::platform
