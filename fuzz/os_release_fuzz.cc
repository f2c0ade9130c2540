// Feeds arbitrary text to the reader of /etc/os-release: the file belongs to whoever installed
// the system, and the name and version it gives end up in requests and status rows. Whatever it
// holds:
//  - the facts are all empty or name a system of this build's kind;
//  - comment lines and lines of other keys change nothing;
//  - the facts written back as a quoted file read again as themselves.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os_info.h"

namespace {

using tarvex::platform::OsFacts;
using tarvex::platform::ParseOsRelease;

bool same(const OsFacts& a, const OsFacts& b) {
  return a.name == b.name && a.type == b.type && a.version == b.version;
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  OsFacts facts = ParseOsRelease(text);
  if (facts.name.empty()) {
    if (!facts.type.empty() || !facts.version.empty()) __builtin_trap();
  } else if (facts.type != tarvex::platform::OsTypeName()) {
    __builtin_trap();
  }
  if (!same(ParseOsRelease("# NAME=other\nID=other\n" + text), facts)) __builtin_trap();
  if (!facts.name.empty()) {
    // A line cannot hold a line break, so neither can a value read from one.
    if (facts.name.find('\n') != std::string::npos) __builtin_trap();
    std::string written = "NAME=" + quoted(facts.name) + "\n";
    if (!facts.version.empty()) written += "VERSION_ID=" + quoted(facts.version) + "\n";
    if (!same(ParseOsRelease(written), facts)) __builtin_trap();
  }
  return 0;
}
