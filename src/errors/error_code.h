#pragma once

// The two code texts stored with a failed package record (Err_Tarvex_FileSystem,
// Err_Tarvex_Diskfull), and their derivation from a failure's text, whose first fields the
// program writes as "<category> | <code> | ...".

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace tarvex::errors {

struct errorCode {
  std::string Type;
  std::string App;
  std::string Error;

  // "<Type>_<App>_<Error>".
  std::string String() const;
};

struct errorCodePair {
  errorCode Main;
  errorCode Sub;

  // Replaces the Error field of both codes.
  void SetErrorCodes(std::string main, std::string sub);
  // The main code's text, the sub code's text and `message` unchanged.
  std::tuple<std::string, std::string, std::string> GetErrorDetails(std::string message) const;
};

// {"Err", app, "Internal"} and {"Err", app, "Operational"}; the program passes "Tarvex".
errorCodePair NewErrorCodePair(std::string app);

// The category and code named in `text` (case-sensitive substring tests, first matching category
// wins); a category without one of its codes, or no category, gives "Internal", "Operational".
std::pair<std::string, std::string> DetermineErrorCodePair(std::string_view text);

}  // namespace tarvex::errors
