/*
 * Builds underscore-joined code texts and picks a category and code from a failure's text by
 * substring search through a fixed table. The two strings found fit the arguments of
 * SetErrorCodes, and the fallback pair equals the Error fields a new pair starts with.
 */
#include "errors/error_code.h"

#include <array>

#include "base/format.h"

namespace tarvex::errors {

namespace {

struct Category {
  std::string_view name;
  std::array<std::string_view, 4> codes;  // tried in this order; empty entries unused
};

// Row order decides between categories, not position in the text: "Internal | Network | Proxy"
// gives Network and Proxy.
constexpr std::array<Category, 4> kCategories{{
    {"FileSystem", {"Database", "AccessDenied", "Diskfull", "FileNotFound"}},
    {"Network", {"Connection", "Proxy"}},
    {"Download", {"ChecksumValidationFailed"}},
    {"Internal", {"FalseAlarm", "ProcessRunning", "InstallFailure"}},
}};

}  // namespace

std::string errorCode::String() const { return Format("%v_%v_%v", Type, App, Error); }

void errorCodePair::SetErrorCodes(std::string main, std::string sub) {
  Main.Error = std::move(main);
  Sub.Error = std::move(sub);
}

std::tuple<std::string, std::string, std::string> errorCodePair::GetErrorDetails(
    std::string message) const {
  return {Main.String(), Sub.String(), std::move(message)};
}

errorCodePair NewErrorCodePair(std::string app) {
  return errorCodePair{{"Err", app, "Internal"}, {"Err", app, "Operational"}};
}

std::pair<std::string, std::string> DetermineErrorCodePair(std::string_view text) {
  for (const Category& c : kCategories) {
    if (text.find(c.name) == std::string_view::npos) continue;
    for (std::string_view code : c.codes) {
      // An empty view is found at position 0 of any text, so unused entries would match if they
      // were not skipped.
      if (!code.empty() && text.find(code) != std::string_view::npos)
        return {std::string(c.name), std::string(code)};
    }
    break;  // only the first matching category is consulted
  }
  return {"Internal", "Operational"};
}

}  // namespace tarvex::errors
