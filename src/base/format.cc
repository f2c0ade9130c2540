/*
 * Turns a printf-like format and a list of type-erased arguments into text. FormatArgs copies
 * literal bytes and, at each verb, lets the next argument's callback print into a scratch string,
 * which it pads and appends. The callbacks reach the Append functions here, or TarvexFormat for
 * JSON, which calls itself for nested values. A mismatch between format and arguments is written
 * into the text as a %! marker, so a message still comes out.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace tarvex {

namespace {

// Keeps the value readable although the verb does not fit it: "x" under %d comes out as
// %!d(string=x).
void badVerb(std::string& out, Verb verb, std::string_view type, std::string_view text) {
  out += "%!";
  out += verb.letter;
  out += '(';
  out += type;
  out += '=';
  out += text;
  out += ')';
}

}  // namespace

std::string FormatShortestG(double v) {
  // NaN and the infinities must leave here: their std::to_chars text has no 'e', so FormatShortest
  // would hand the whole word to std::stoi, which throws.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return FormatShortest(v, -4, 6);
}

std::string FormatShortest(double v, int expBelow, int expAtLeast) {
  // 0.0 and -0.0 compare equal, so only the sign bit tells them apart.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The longest result is 24 characters (sign, 17 digits, point, 'e', sign, three exponent
  // digits), so the conversion cannot run out of room.
  char buf[64];
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]XX.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  // std::stoi takes the sign and leading zeros: "+06" gives 6 and "-05" gives -5.
  int exp = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  // From here the value is the digits with a point after the first one, times ten to `exp`:
  // 1234567 has digits "1234567" and exp 6.
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // With the limits -4 and 6, 123456 (exp 5) stays plain and 1e6 (exp 6) takes the exponent form.
  if (exp < expBelow || exp >= expAtLeast) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // The point stands left of all digits: 0.0001 has exp -4, so three zeros go between "0." and
  // "1".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // A whole number: zeros fill the places down to the units. 100000 has the single digit "1" and
  // exp 5, so five zeros follow.
  if (digits.size() <= static_cast<size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    return out;
  }
  out.append(digits, 0, static_cast<size_t>(exp) + 1);
  out += '.';
  out.append(digits, static_cast<size_t>(exp) + 1, std::string::npos);
  return out;
}

void TarvexFormat(std::string& out, const nlohmann::json& j, Verb verb) {
  // Elements print as %v whatever the outer verb, so %s on a list of numbers does not mark each
  // number as a bad verb. The plus flag travels down.
  Verb inner{'v', verb.plus};
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::string:
      fmtdetail::AppendText(out, j.get_ref<const std::string&>(), verb);
      return;
    case nlohmann::json::value_t::boolean:
      fmtdetail::AppendBool(out, j.get<bool>(), verb);
      return;
    case nlohmann::json::value_t::number_integer:
      fmtdetail::AppendInt(out, j.get<long long>(), verb);
      return;
    case nlohmann::json::value_t::number_unsigned:
      fmtdetail::AppendUint(out, j.get<unsigned long long>(), verb);
      return;
    case nlohmann::json::value_t::number_float:
      fmtdetail::AppendDouble(out, j.get<double>(), verb);
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : j) {
        if (!first) out += ' ';
        first = false;
        TarvexFormat(out, item, inner);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : j.items()) {  // nlohmann::json keeps keys sorted
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        TarvexFormat(out, v, inner);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::binary:
      out += "[binary]";
      return;
  }
}

namespace fmtdetail {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // The bytes must be unsigned: as a negative char, a UTF-8 byte would pass the < 0x20 test and be
  // escaped. This way bytes from 0x80 up go through as they are.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendText(std::string& out, std::string_view s, Verb verb) {
  switch (verb.letter) {
    case 's':
    case 'v':
      out += s;
      return;
    case 'q':
      AppendQuoted(out, s);
      return;
    default:
      badVerb(out, verb, "string", s);
  }
}

void AppendInt(std::string& out, long long v, Verb verb) {
  switch (verb.letter) {
    case 'd':
    case 'v':
      out += std::to_string(v);
      return;
    default:
      badVerb(out, verb, "int", std::to_string(v));
  }
}

void AppendUint(std::string& out, unsigned long long v, Verb verb) {
  switch (verb.letter) {
    case 'd':
    case 'v':
      out += std::to_string(v);
      return;
    default:
      badVerb(out, verb, "uint", std::to_string(v));
  }
}

void AppendBool(std::string& out, bool v, Verb verb) {
  const char* text = v ? "true" : "false";
  if (verb.letter == 'v' || verb.letter == 's') {
    // A strict printf would flag %s on a bool as a bad verb; texts of this program use %s for
    // flags freely, and readers of the log want the word.
    out += text;
    return;
  }
  badVerb(out, verb, "bool", text);
}

void AppendDouble(std::string& out, double v, Verb verb) {
  if (verb.letter == 'v') {
    out += FormatShortestG(v);
    return;
  }
  badVerb(out, verb, "float64", FormatShortestG(v));
}

// `args` may be null when `count` is 0. The arguments are only pointed to and must outlive the
// call.
std::string FormatArgs(std::string_view format, const Arg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Verb verb;
    bool left = false;
    size_t j = i + 1;
    // Flags may come in any order. '#', blank and '0' are skipped without effect, so "%05d" with
    // 42 gives width 5 padded with blanks.
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '+') {
        verb.plus = true;
      } else if (f == '-') {
        left = true;
      } else if (f != '#' && f != ' ' && f != '0') {
        break;
      }
    }
    size_t width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      width = width * 10 + static_cast<size_t>(format[j] - '0');
      ++j;
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    verb.letter = format[j];
    // Leaves `i` on the verb letter; the loop's own ++i then steps past it.
    i = j;
    if (verb.letter == '%') {
      out += '%';
      continue;
    }
    // Each verb without an argument gets its own marker, and scanning goes on, so the rest of the
    // text is kept.
    if (next >= count) {
      out += "%!";
      out += verb.letter;
      out += "(MISSING)";
      continue;
    }
    // Printed apart from `out` so that its length, in bytes, can be held against the width: 5
    // under "%3d" gets two blanks in front.
    std::string piece;
    args[next].print(piece, args[next].value, verb);
    ++next;
    if (piece.size() < width) {
      std::string pad(width - piece.size(), ' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
  }
  // Also reached after a NOVERB break, so arguments left over by a cut-off format still show.
  if (next < count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < count; ++k) {
      if (k > next) out += ", ";
      args[k].print(out, args[k].value, Verb{'v', false});
    }
    out += ')';
  }
  return out;
}

}  // namespace fmtdetail

}  // namespace tarvex
