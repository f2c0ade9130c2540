/*
 * Turns a response's final URL and disposition header into one file name. MediaTypeParams parses
 * the header, and ResponseFileName takes its "filename", or else the URL, as the candidate, then
 * keeps the last path element or substitutes an MD5 of the URL. A syntax error discards the whole
 * header, while an undecodable extended value costs only that parameter. Server text enters the
 * result only after usableName accepts the element it came from.
 */
#include "net/download_naming.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/http_text.h"
#include "fsutil/checksum.h"
#include "fsutil/confine.h"

namespace tarvex::net::downloader {

namespace {

// Decodes an extended parameter value ("UTF-8''setup%20v2.exe"); nothing when it is malformed
// or in a character set other than UTF-8 or US-ASCII.
std::optional<std::string> decodeExtended(std::string_view v) {
  // The form is charset'language'value. The language between the two quotes is ignored, so
  // "UTF-8'en'a.exe" gives "a.exe".
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = AsciiLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // Both digits must exist and be hexadecimal, which also means stoi below cannot throw. For
    // "%20" it yields 32, a space, and i then skips the two digits.
    if (i + 2 >= v.size() || !std::isxdigit(static_cast<unsigned char>(v[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// A name that stands for one file directly inside the download folder by the rule every outside
// path passes: not empty, ".", "..", a drive prefix ("C:x" is relative to another drive's current
// folder on Windows) or anything with a NUL.
bool usableName(const std::string& name) {
  auto segments = fsutil::ConfinedSegments({name}, fsutil::LeadingSeparator::kRefused);
  // Requiring the segment to equal the input refuses a name that the splitting would have altered.
  return segments && segments->size() == 1 && segments->front() == name;
}

std::string md5Hex(std::string_view text) {
  auto service = fsutil::checksum::GetService(fsutil::checksum::kMD5);
  fsutil::checksum::StringReader reader(text);
  auto digest = (*service)->Calculate(reader);
  return digest.ok() ? *digest : std::string();
}

}  // namespace

std::optional<std::map<std::string, std::string>> MediaTypeParams(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view type = v.substr(0, semi);
  type = TrimSpace(type);
  if (type.empty() || !std::all_of(type.begin(), type.end(),
                                   [](unsigned char c) { return IsTokenChar(c) || c == '/'; })) {
    return std::nullopt;
  }
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> extended;
  // Starting on the ";" itself lets every round of the loop begin with the same separator check.
  size_t i = semi == std::string_view::npos ? v.size() : semi;
  auto skipSpace = [&] {
    while (i < v.size() && IsAsciiSpace(v[i])) ++i;
  };
  while (i < v.size()) {
    if (v[i] != ';') return std::nullopt;
    ++i;
    skipSpace();
    if (i == v.size()) break;  // a trailing ";" is tolerated
    size_t keyStart = i;
    while (i < v.size() && IsTokenChar(static_cast<unsigned char>(v[i]))) ++i;
    if (i == keyStart || i == v.size() || v[i] != '=') return std::nullopt;
    std::string key = AsciiLower(v.substr(keyStart, i - keyStart));
    ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        // A backslash makes the next character literal, so \" does not end the value.
        if (c == '\\' && i < v.size()) {
          value += v[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      size_t valueStart = i;
      while (i < v.size() && IsTokenChar(static_cast<unsigned char>(v[i]))) ++i;
      if (i == valueStart) return std::nullopt;
      value = std::string(v.substr(valueStart, i - valueStart));
    }
    skipSpace();
    auto& target = key.ends_with('*') ? extended : params;
    // Keys are already in lower case, so "filename" and "FILENAME" count as duplicates and the
    // whole header is refused.
    if (!target.emplace(key, std::move(value)).second) return std::nullopt;
  }
  // Done after the full parse, so the extended form wins whichever came first; if it fails to
  // decode, the plain value stays.
  for (auto& [key, value] : extended) {
    // "name**" is no extended form of any parameter ("name*" is not a token a caller asks for).
    std::string base = key.substr(0, key.size() - 1);
    if (base.empty() || base.ends_with('*')) continue;
    auto decoded = decodeExtended(value);
    if (decoded) params[base] = *decoded;
  }
  return params;
}

std::string ResponseFileName(std::string_view finalURL, std::string_view contentDisposition,
                             bool keepOriginalName) {
  std::string candidate(finalURL.substr(0, finalURL.find('?')));
  if (!contentDisposition.empty()) {
    if (auto params = MediaTypeParams(contentDisposition)) {
      if (auto it = params->find("filename"); it != params->end()) candidate = it->second;
    }
  }
  std::string element = fsutil::LastPathElement(candidate);
  if (keepOriginalName && usableName(element)) return element;
  std::string ext;
  // Checked again because without keepOriginalName the test above never ran usableName.
  // "archive.tar.gz" contributes ".gz".
  if (size_t dot = element.rfind('.'); dot != std::string::npos && usableName(element)) {
    ext = element.substr(dot);
  }
  // Hashing the query too gives different names to URLs that differ only there.
  return md5Hex(finalURL) + ext;
}

}  // namespace tarvex::net::downloader
