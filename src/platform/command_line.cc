#include "platform/command_line.h"

namespace tarvex::platform {

std::string QuoteCommandLineArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes only escape when a quote follows them: then each must be doubled and the quote
    // itself escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows the last backslashes, so they are doubled too.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string JoinCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = QuoteCommandLineArgument(program);
  for (const std::string& a : args) {
    out += ' ';
    out += QuoteCommandLineArgument(a);
  }
  return out;
}

}  // namespace tarvex::platform
