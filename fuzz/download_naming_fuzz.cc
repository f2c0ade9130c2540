// Feeds arbitrary response facts to the rules that name a downloaded file: the bytes up to the
// first line break are the final request URL, the rest the content-disposition header value, as
// a server would send them. Whatever the server sends, the name must stand for one file directly
// inside the download folder, by the same confinement rule every other outside path passes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fsutil/confine.h"
#include "net/download_naming.h"

namespace {

using namespace tarvex::net::downloader;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void checkName(const std::string& name, bool keep) {
  if (name.empty() || name == "." || name == "..") __builtin_trap();
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) __builtin_trap();
  auto segments =
      tarvex::fsutil::ConfinedSegments({name}, tarvex::fsutil::LeadingSeparator::kRefused);
  if (!segments || segments->size() != 1 || (*segments)[0] != name) __builtin_trap();
  if (keep) return;
  // Without the original name: 32 hexadecimal digits, then nothing or an extension.
  if (name.size() < 32) __builtin_trap();
  for (std::size_t i = 0; i < 32; ++i) {
    if (!isLowerHex(name[i])) __builtin_trap();
  }
  if (name.size() > 32 && name[32] != '.') __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view url = input.substr(0, nl);
  std::string_view disposition =
      nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  if (auto params = MediaTypeParams(disposition)) {
    for (const auto& [key, value] : *params) {
      if (key.empty() || key.back() == '*') __builtin_trap();
      for (char c : key) {
        if (c >= 'A' && c <= 'Z') __builtin_trap();
      }
    }
  }
  for (bool keep : {false, true}) checkName(ResponseFileName(url, disposition, keep), keep);
  return 0;
}
