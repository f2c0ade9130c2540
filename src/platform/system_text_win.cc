/*
 * Fetches the system's message for an error code, trims its trailing white space and returns it as
 * UTF-8.
 */
#include "platform/system_text_win.h"

#include "platform/wide_win.h"

namespace tarvex::platform {

std::string SystemErrorText(DWORD code) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call store a pointer here, which LocalFree must
  // release.
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (n != 0 && buffer != nullptr) text.assign(buffer, n);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'\t')) {
    text.pop_back();
  }
  // Tested after trimming, so a message of white space alone also gets the numbered fallback.
  if (text.empty()) return "winapi error #" + std::to_string(code);
  return Narrow(text);
}

}  // namespace tarvex::platform
