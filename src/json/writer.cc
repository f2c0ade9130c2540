/*
 * Turns an nlohmann::json value into text by a depth-first walk that appends to one output string.
 * Write starts the walk at depth 0, and arrays and objects recurse one level deeper for their
 * children. Strings, member names and doubles go through the two public Append functions, which
 * also work alone on a caller's string. No state outlives a call; the shared tables are constant.
 */
#include "json/writer.h"

#include <array>
#include <cmath>

#include "base/format.h"

namespace tarvex::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes AppendString does not copy as they are (or must look at first).
constexpr std::array<bool, 256> specials() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  // Every byte from 0x80 up ends a plain run, because only decoding can tell ordinary text from
  // U+2028, U+2029 or an invalid sequence.
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = specials();

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i, unsigned& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xe0) == 0xc0) {
    n = 2;
    cp = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    n = 3;
    cp = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // Tested before the loop so that a sequence cut short by the end of the text is rejected without
  // reading past it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // Correct lead and continuation bits are not enough: C0 80 decodes to 0, which is below the
  // two-byte minimum of 0x80. Surrogates and values above U+10FFFF are refused too.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

void write(std::string& out, const nlohmann::json& v, const WriteOptions& opt, int depth) {
  auto newline = [&](int d) {
    if (opt.indent.empty()) return;
    out += '\n';
    for (int i = 0; i < d; ++i) out += opt.indent;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      if (opt.numbersAsDouble) {
        AppendDouble(out, v.get<double>());
      } else {
        out += std::to_string(v.get<std::int64_t>());
      }
      return;
    case nlohmann::json::value_t::number_unsigned:
      // A double cannot hold every integer above 2^53, so digits may change here:
      // 12345678901234567890 is written as 12345678901234567000.
      if (opt.numbersAsDouble) {
        AppendDouble(out, v.get<double>());
      } else {
        out += std::to_string(v.get<std::uint64_t>());
      }
      return;
    case nlohmann::json::value_t::number_float:
      AppendDouble(out, v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      // Returns early because the newline calls below would otherwise put a line break between the
      // brackets when indenting.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, item, opt, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // nlohmann::json keeps members in a std::map: already sorted by name (byte order).
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, k);
        out += opt.indent.empty() ? ":" : ": ";
        write(out, item, opt, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  // The loop header has no step: each branch must advance i by the bytes it consumed, or the loop
  // would not end.
  for (size_t i = 0; i < s.size();) {
    // Most text needs no escape: copy it in runs.
    size_t run = i;
    while (run < s.size() && !kSpecial[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          appendU(out, c);
          break;
        default:
          if (c < 0x20) {
            appendU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = utf8Length(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      appendU(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no spelling for these; callers never store them
    return;
  }
  std::string s = FormatShortest(v, -6, 21);
  // 1e-07 -> 1e-7: a negative exponent is written without padding.
  size_t e = s.find("e-0");
  // Removes a single zero and leaves 1e-10 and 1e+21 alone, since neither contains "e-0".
  if (e != std::string::npos) s.erase(e + 2, 1);
  out += s;
}

std::string Write(const nlohmann::json& value, const WriteOptions& options) {
  std::string out;
  write(out, value, options, 0);
  // Added after the walk, so nested values never receive it.
  if (options.finalNewline) out += '\n';
  return out;
}

}  // namespace tarvex::json
