/*
 * Finds the system's name and version in the first os-release file that opens. ParseOsRelease
 * walks the text line by line, splits each at its first '=' and unquotes the value, keeping two
 * keys and ignoring the rest.
 */
#include <fstream>
#include <sstream>

#include "platform/os_info.h"

namespace tarvex::platform {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Shell-like unquoting as the os-release format allows it: "..." with backslash escapes, '...'
// taken literally, or a bare word.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The backslash is dropped and the next character kept as it is, so 1.\"2\" becomes 1."2"; a
      // backslash in last place stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

OsFacts ParseOsRelease(std::string_view text) {
  std::string name, version;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string value = unquote(trim(line.substr(eq + 1)));
    // A repeated key overwrites the earlier value.
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  // A version alone is not enough: "VERSION_ID=3" gives an empty record, type included.
  if (name.empty()) return {};
  return OsFacts{name, std::string(OsTypeName()), version};
}

std::string_view OsTypeName() { return "linux"; }

OsFacts ReadOsFacts() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream buf;
    buf << in.rdbuf();
    // The first file that opens decides, even when it holds no name.
    return ParseOsRelease(buf.str());
  }
  return {};
}

}  // namespace tarvex::platform
