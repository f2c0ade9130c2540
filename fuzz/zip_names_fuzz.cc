// Feeds arbitrary bytes as an archive entry name to the check that decides where the entry is
// written. Whatever it accepts must be a plain relative path below the extraction folder, in the
// form the check itself gives (checking it again changes nothing).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fsutil/archive.h"

namespace {

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void check(std::string_view name) {
  std::optional<std::string> place = tarvex::fsutil::ConfinedEntryPath(name);
  if (!place) return;
  const std::string& p = *place;
  if (p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) __builtin_trap();
  if (p.size() >= 2 && p[1] == ':' && isDriveLetter(p[0])) __builtin_trap();
  // Every segment is a real name: no empty one (so no leading or doubled "/"), no "." or "..".
  std::size_t start = 0;
  while (!p.empty() && start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view segment(p.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") __builtin_trap();
    start = end + 1;
  }
  std::optional<std::string> again = tarvex::fsutil::ConfinedEntryPath(p);
  if (!again || *again != p) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
