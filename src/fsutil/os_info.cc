/*
 * Supplies the working functions behind the replaceable GetOSInfo and GetStatusErrorDetails. They
 * sit in the unnamed namespace, so other code reaches them only through those two seams.
 */
#include "fsutil/os_info.h"

#include "errors/error_code.h"
#include "platform/os_info.h"

namespace tarvex::fsutil {

namespace {

OSInfo getOSInfo() {
  platform::OsFacts facts = platform::ReadOsFacts();
  return OSInfo{facts.name, facts.type, facts.version};
}

std::tuple<std::string, std::string, std::string> getStatusErrorDetails(
    const std::string& errorText, const std::string& status) {
  // A failed install or uninstall gets a fixed pair of codes, whatever the text says.
  if (status == "INSTALL_FAILURE" || status == "UNINSTALL_FAILURE") {
    errors::errorCodePair pair = errors::NewErrorCodePair("Tarvex");
    pair.SetErrorCodes("Internal", "InstallFailure");
    return pair.GetErrorDetails(errorText);
  }
  // Here the codes depend on the text: the pair found in it is set first, then the details are
  // built from the same text.
  if (status == "FAILURE" || status == "INVALID" || status == "RESTORE_FAILURE") {
    auto [category, code] = errors::DetermineErrorCodePair(errorText);
    errors::errorCodePair pair = errors::NewErrorCodePair("Tarvex");
    pair.SetErrorCodes(category, code);
    return pair.GetErrorDetails(errorText);
  }
  return {std::string(), std::string(), errorText};
}

}  // namespace

Seam<OSInfo()> GetOSInfo{getOSInfo};
Seam<std::tuple<std::string, std::string, std::string>(const std::string&, const std::string&)>
    GetStatusErrorDetails{getStatusErrorDetails};

}  // namespace tarvex::fsutil
