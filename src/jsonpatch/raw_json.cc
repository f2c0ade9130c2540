/*
 * Checks JSON text, then measures, walks and rewrites it directly, without building a tree of
 * values. Validate runs a Validator, whose Layout counts feed WrittenSize. The scanners and
 * readers after it index the text largely without bounds checks, so they rely on input that has
 * passed validation. MemberReader and ElementReader step through a container with ValueEnd and
 * hand out views into the caller's text, which must outlive them. The append functions copy source
 * bytes where the json writer would keep them and go through that writer otherwise.
 */
#include "jsonpatch/raw_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "json/writer.h"

namespace tarvex::jsonpatch::raw {

namespace {

// Bytes that end a run of plain string content.
constexpr std::array<bool, 256> stringStops() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kStringStop = stringStops();

// Bytes that matter while skipping a container.
constexpr std::array<bool, 256> containerStops() {
  std::array<bool, 256> t{};
  t['"'] = t['{'] = t['}'] = t['['] = t[']'] = true;
  return t;
}
constexpr std::array<bool, 256> kContainerStop = containerStops();

// Bytes of string content that the writer changes.
constexpr std::array<bool, 256> rewrites() {
  std::array<bool, 256> t{};
  t['<'] = t['>'] = t['&'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kRewrite = rewrites();

// Bytes that end a run of plain string content when the text must be well-formed UTF-8.
constexpr std::array<bool, 256> strictStringStops() {
  std::array<bool, 256> t = stringStops();
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kStrictStringStop = strictStringStops();

// Bytes that end a run of string content that every writer keeps as it stands.
constexpr std::array<bool, 256> plainStops() {
  std::array<bool, 256> t = stringStops();
  t['<'] = t['>'] = t['&'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kPlainStop = plainStops();

// Bytes of string content that the writer changes once the content is decoded.
constexpr std::array<bool, 256> decodedRewrites() {
  std::array<bool, 256> t = rewrites();
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kDecodedRewrite = decodedRewrites();

// The cast matters where char is signed: a byte of 0x80 or more would become negative, wrong both
// as a table index and in range comparisons.
inline unsigned char byteAt(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Declared early because Validator calls both in its strict string checks, ahead of their
// definitions.
unsigned hex4(std::string_view s, size_t i);
size_t sequenceLength(std::string_view s, size_t i);

// The nearest double of a JSON number, infinite beyond the range, as strtod gives it.
double toDouble(std::string_view number) {
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // from_chars leaves v at 0 for 1e400 and 1e-400 alike, so strtod has to tell them apart. It
  // needs a terminated string, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    // Overflow to infinity and underflow to zero or a subnormal, as strtod rounds them.
    v = std::strtod(std::string(number).c_str(), nullptr);
  }
  return v;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Run drives the grammar, and the helpers move the shared pos_ past what they accept. Strict mode
// adds three demands: well-formed UTF-8, paired surrogate escapes and numbers within the double
// range.
class Validator {
 public:
  Validator(std::string_view s, bool strictText)
      : s_(s), strict_(strictText), stops_(strictText ? kStrictStringStop : kStringStop) {}

  // The outer loop reads the start of one value; the inner loop runs once a value is complete and
  // closes containers until a comma asks for another value or the input ends.
  Error Run() {
    // Holds the opening bracket of each container still open. Keeping it here instead of recursing
    // means nesting does not use up the call stack.
    std::vector<char> stack;
    skipSpace();
    for (;;) {
      // A value is expected here.
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      // A value inside a container takes one line of indented output, at a depth equal to the
      // number of open containers. A member's key shares that line, so it is not counted again.
      if (!stack.empty()) {
        ++layout_.lines;
        layout_.levels += stack.size();
      }
      char c = s_[pos_];
      bool done = false;
      if (c == '{' || c == '[') {
        // Tested before the push, so exactly kMaxDepth open containers are accepted and the next
        // one is refused, even if it is empty.
        if (static_cast<int>(stack.size()) >= kMaxDepth) {
          return Error(Format("invalid JSON: nesting deeper than %d levels", kMaxDepth));
        }
        stack.push_back(c);
        ++pos_;
        skipSpace();
        // Only here may a closing bracket stand where a value or key is expected. In [1,] the
        // bracket after the comma reaches the value branches instead and is rejected.
        if (pos_ < s_.size() && s_[pos_] == (c == '{' ? '}' : ']')) {
          stack.pop_back();
          ++pos_;
          done = true;
        } else if (c == '{') {
          if (Error e = key(); !e.ok()) return e;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (Error e = string(); !e.ok()) return e;
        done = true;
      } else if (c == '-' || isDigit(c)) {
        if (Error e = number(); !e.ok()) return e;
        done = true;
      } else if (literal("true") || literal("false") || literal("null")) {
        done = true;
      } else {
        return unexpected();
      }
      // A value ended: close containers until one continues with a comma. An empty one was closed
      // above, on no line of its own.
      while (done) {
        skipSpace();
        if (stack.empty()) {
          if (pos_ != s_.size()) return fail("data after the value");
          return Error();
        }
        if (pos_ >= s_.size()) return fail("unexpected end of input");
        char close = stack.back() == '{' ? '}' : ']';
        if (s_[pos_] == close) {
          stack.pop_back();
          ++pos_;
          // The closing bracket of a non-empty container gets its own line at the parent's depth,
          // so the levels are added after the pop.
          ++layout_.lines;
          layout_.levels += stack.size();
          continue;
        }
        if (s_[pos_] != ',') return unexpected();
        ++pos_;
        skipSpace();
        if (stack.back() == '{') {
          if (Error e = key(); !e.ok()) return e;
        }
        // Leaves the inner loop with pos_ on the next value, past the key and colon if this is an
        // object.
        done = false;
      }
    }
  }

  const Layout& layout() const { return layout_; }

 private:
  void skipSpace() {
    const size_t from = pos_;
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    // Whitespace inside strings never passes through here, so blanks counts just the bytes that
    // compact output drops.
    layout_.blanks += pos_ - from;
  }

  Error fail(std::string_view what) const {
    return Error(Format("invalid JSON: %s at offset %d", what, pos_));
  }

  Error unexpected() const {
    if (pos_ >= s_.size()) return fail("unexpected end of input");
    unsigned char c = byteAt(s_, pos_);
    if (c >= 0x20 && c < 0x7f) {
      return fail(Format("unexpected character '%s'", std::string(1, static_cast<char>(c))));
    }
    return fail(Format("unexpected byte 0x%s",
                       std::string{"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]}));
  }

  // An object key, the colon and the space before the member's value.
  Error key() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return unexpected();
    ++layout_.members;
    if (Error e = string(); !e.ok()) return e;
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ':') return unexpected();
    ++pos_;
    skipSpace();
    return Error();
  }

  // Expects pos_ on the opening quote, which callers have checked, and leaves it after the closing
  // one.
  Error string() {
    ++pos_;
    for (;;) {
      while (pos_ < s_.size() && !stops_[byteAt(s_, pos_)]) ++pos_;
      if (pos_ >= s_.size()) return fail("unterminated string");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return Error();
      }
      if (byteAt(s_, pos_) >= 0x80) {  // stops here only when strict
        size_t n = sequenceLength(s_, pos_);
        if (n == 0) return fail("ill-formed UTF-8 in string");
        pos_ += n;
        continue;
      }
      if (c != '\\') return fail("control character in string");
      if (pos_ + 1 >= s_.size()) return fail("unterminated string");
      // strchr also finds its own terminator, so a NUL byte after the backslash must be excluded
      // separately below.
      char e = s_[pos_ + 1];
      if (e == 'u') {
        if (pos_ + 6 > s_.size()) return fail("unterminated string");
        if (!isEscapeU(pos_)) return fail("invalid \\u escape");
        // Without strict mode a lone surrogate half is accepted, and DecodeString later turns it
        // into U+FFFD.
        if (strict_) {
          unsigned cp = hex4(s_, pos_ + 2);
          if (cp >= 0xdc00 && cp < 0xe000) return fail("unpaired surrogate escape");
          if (cp >= 0xd800 && cp < 0xdc00) {
            if (!isEscapeU(pos_ + 6)) return fail("unpaired surrogate escape");
            unsigned low = hex4(s_, pos_ + 8);
            if (low < 0xdc00 || low >= 0xe000) return fail("unpaired surrogate escape");
            // Skips the high half; the shared step below skips the low one, 12 bytes for the pair.
            pos_ += 6;
          }
        }
        pos_ += 6;
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        pos_ += 2;
      } else {
        return fail("invalid escape");
      }
    }
  }

  // A complete "\uXXXX" at `at`.
  bool isEscapeU(size_t at) const {
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return false;
    for (size_t k = 2; k < 6; ++k) {
      if (!isHex(s_[at + k])) return false;
    }
    return true;
  }

  // Takes the longest valid number and leaves what follows to Run. In 01 the number ends after the
  // 0, and the 1 is then rejected as stray data.
  Error number() {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !isDigit(s_[pos_])) return numberFail(start);
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return numberFail(start);
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    bool exponent = pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E');
    if (exponent) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return numberFail(start);
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    // Only an exponent or some 300 digits reach beyond the double range.
    if (strict_ && (exponent || pos_ - start > 300) &&
        !std::isfinite(toDouble(s_.substr(start, pos_ - start)))) {
      // Moves back so that the reported offset is the number's first character. 1e400 ends up
      // here, while 1e-400 rounds to zero, which is finite, and passes.
      pos_ = start;
      return fail("number overflow");
    }
    return Error();
  }

  Error numberFail(size_t start) {
    pos_ = start;
    return fail("invalid number");
  }

  // Does not look at the byte after the word: truex matches here and fails in Run at the x. On a
  // mismatch pos_ stays put, so the next word can be tried.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::string_view s_;
  bool strict_;
  // Refers to one of the namespace-level tables, which outlive any Validator.
  const std::array<bool, 256>& stops_;
  size_t pos_ = 0;
  Layout layout_;
};

// Returns the offset just past the closing quote, given the offset of the opening one. There is no
// end check: validated text guarantees the quote, and also that a stop other than a quote is a
// backslash.
size_t stringEnd(std::string_view s, size_t pos) {
  size_t i = pos + 1;
  for (;;) {
    while (!kStringStop[byteAt(s, i)]) ++i;
    if (s[i] == '"') return i + 1;
    i += 2;  // a backslash and the byte it escapes; \uXXXX continues as plain content
  }
}

// Splits the code point into groups of six bits, lowest last. 0xe9 takes the two-byte form: 0xc0 |
// 3 gives c3 and 0x80 | 0x29 gives a9.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The four characters must already be known to be hex digits, since whatever is not 0-9 or a-f is
// treated as A-F.
unsigned hex4(std::string_view s, size_t i) {
  unsigned v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = s[i + k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else {
      v |= static_cast<unsigned>(c - 'A' + 10);
    }
  }
  return v;
}

// Length of the well-formed UTF-8 sequence at s[i] (a byte of 0x80 or more), or 0.
size_t sequenceLength(std::string_view s, size_t i) {
  unsigned char b = byteAt(s, i);
  size_t n = 0;
  // The lead byte narrows the range of the second byte alone. e0 and f0 raise the lower bound to
  // refuse overlong forms, and f4 lowers the upper one to stay within U+10FFFF. Leads c0 and c1
  // could only be overlong, so they are refused outright.
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;  // no surrogates
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  unsigned char second = byteAt(s, i + 1);
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((byteAt(s, i + k) & 0xc0) != 0x80) return 0;
  }
  return n;
}

// Appends `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
void appendUtf8Text(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t ascii = i;
    while (ascii < s.size() && byteAt(s, ascii) < 0x80) ++ascii;
    out.append(s.substr(i, ascii - i));
    i = ascii;
    if (i == s.size()) return;
    size_t n = sequenceLength(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Moves on by a single byte, so a cut-off sequence such as e2 82 yields two replacement
      // characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

// Appends string content that holds no backslash through the shared writer's escaping.
void appendPlain(std::string& out, std::string_view content) {
  size_t at = out.size();
  json::AppendString(out, content);
  out.erase(at, 1);  // the writer's quotes: ours are written by the caller
  out.pop_back();
}

}  // namespace

// Returns a view into text, empty if there is nothing but whitespace.
std::string_view Trim(std::string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

Error Validate(std::string_view text, bool strictText) { return Validator(text, strictText).Run(); }

Error Validate(std::string_view text, bool strictText, Layout& layout) {
  Validator v(text, strictText);
  Error e = v.Run();
  // On failure the caller's layout keeps its former contents, because the counts stop partway.
  if (e.ok()) layout = v.layout();
  return e;
}

// The size must be that of the text the layout was counted from. For {"a":1} and a two-space
// indent: 7 bytes, 2 line breaks, 1 level of 2 spaces and 1 space after the colon give 12. Strings
// and numbers count at their source length.
size_t WrittenSize(size_t size, const Layout& layout, std::string_view indent) {
  size_t written = size - layout.blanks;
  if (indent.empty()) return written;
  return written + layout.lines + layout.levels * indent.size() + layout.members;
}

// Expects pos on the first byte of a value. Strings inside a container are skipped whole, so
// brackets in them do not affect depth. Both bracket kinds share one counter, which suffices
// because validation has matched them.
size_t ValueEnd(std::string_view s, size_t pos) {
  char c = s[pos];
  if (c == '"') return stringEnd(s, pos);
  if (c == '{' || c == '[') {
    size_t i = pos;
    int depth = 0;
    for (;;) {
      while (!kContainerStop[byteAt(s, i)]) ++i;
      char d = s[i];
      if (d == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (--depth == 0) {
        return i + 1;
      }
      ++i;
    }
  }
  // A number or literal has no closing byte and may be the entire text, so this scan does check
  // the end.
  size_t i = pos;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  return i;
}

// Sets plain when the string holds no escape and no byte that a writer might change. Otherwise the
// first scan stopped early, and stringEnd starts again from the opening quote.
size_t StringEnd(std::string_view s, size_t pos, bool& plain) {
  size_t i = pos + 1;
  while (!kPlainStop[byteAt(s, i)]) ++i;
  plain = s[i] == '"';
  return plain ? i + 1 : stringEnd(s, pos);
}

// Starts after the opening brace, so the view must begin with the brace itself and not with
// whitespace.
MemberReader::MemberReader(std::string_view object) : text_(object), pos_(1) {}

// The key comes back without its quotes but with escapes undecoded; a string value keeps its
// quotes.
bool MemberReader::Next(std::string_view& key, std::string_view& value) {
  pos_ = SkipSpace(text_, pos_);
  // pos_ stays on the brace, so further calls keep returning false.
  if (text_[pos_] == '}') return false;
  if (text_[pos_] == ',') pos_ = SkipSpace(text_, pos_ + 1);
  size_t keyEnd = stringEnd(text_, pos_);
  key = text_.substr(pos_ + 1, keyEnd - pos_ - 2);
  pos_ = SkipSpace(text_, keyEnd);
  pos_ = SkipSpace(text_, pos_ + 1);  // the colon
  size_t end = ValueEnd(text_, pos_);
  value = text_.substr(pos_, end - pos_);
  pos_ = end;
  return true;
}

ElementReader::ElementReader(std::string_view array) : text_(array), pos_(1) {}

bool ElementReader::Next(std::string_view& value) {
  pos_ = SkipSpace(text_, pos_);
  if (text_[pos_] == ']') return false;
  if (text_[pos_] == ',') pos_ = SkipSpace(text_, pos_ + 1);
  size_t end = ValueEnd(text_, pos_);
  value = text_.substr(pos_, end - pos_);
  pos_ = end;
  return true;
}

// Takes the content between the quotes and appends to out without clearing it. Runs between
// escapes go through appendUtf8Text, so ill-formed bytes are replaced as well.
void DecodeString(std::string_view in, std::string& out) {
  size_t i = 0;
  while (i < in.size()) {
    size_t bs = in.find('\\', i);
    if (bs == std::string_view::npos) {
      appendUtf8Text(out, in.substr(i));
      return;
    }
    appendUtf8Text(out, in.substr(i, bs - i));
    char e = in[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned cp = hex4(in, i);
        i += 4;
        if (cp >= 0xd800 && cp < 0xdc00) {
          if (i + 6 <= in.size() && in[i] == '\\' && in[i + 1] == 'u') {
            unsigned low = hex4(in, i + 2);
            if (low >= 0xdc00 && low < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
              i += 6;
            } else {
              // i still points at the second escape, so that one is decoded on its own in the next
              // round.
              cp = 0xfffd;
            }
          } else {
            cp = 0xfffd;
          }
        } else if (cp >= 0xdc00 && cp < 0xe000) {
          cp = 0xfffd;
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        out += e;
        break;  // \" \\ \/
    }
  }
}

// Leaves out untouched if the value is not a string, and otherwise replaces its contents.
bool StringValue(std::string_view value, std::string& out) {
  if (!IsString(value)) return false;
  out.clear();
  DecodeString(value.substr(1, value.size() - 2), out);
  return true;
}

// Skips the quotes at both ends. Backslashes do not count against the value, because
// AppendRawString copies escapes unchanged.
bool WrittenAsIs(std::string_view value) {
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    if (kRewrite[byteAt(value, i)]) return false;
  }
  return true;
}

// Keeps the source's escapes and sends only the text between them through the writer, which would
// otherwise escape the backslashes again. In "a\n<" the a and the < go to the writer and \n is
// copied.
void AppendRawString(std::string& out, std::string_view value) {
  if (WrittenAsIs(value)) {
    out.append(value);  // the writer would produce these very bytes
    return;
  }
  std::string_view inner = value.substr(1, value.size() - 2);
  out += '"';
  size_t i = 0;
  while (i < inner.size()) {
    size_t bs = inner.find('\\', i);
    if (bs == std::string_view::npos) bs = inner.size();
    if (bs > i) appendPlain(out, inner.substr(i, bs - i));
    if (bs == inner.size()) break;
    size_t len = inner[bs + 1] == 'u' ? 6 : 2;
    out.append(inner.substr(bs, len));
    i = bs + len;
  }
  out += '"';
}

void AppendDecodedString(std::string& out, std::string_view value) {
  std::string_view inner = value.substr(1, value.size() - 2);
  bool asIs = true;
  for (char c : inner) {
    if (kDecodedRewrite[static_cast<unsigned char>(c)]) {
      asIs = false;
      break;
    }
  }
  if (asIs) {
    out.append(value);
    return;
  }
  std::string text;
  DecodeString(inner, text);
  json::AppendString(out, text);
}

// Needs a non-empty, valid number. The sign is left out of the digit count.
void AppendNumberAsDouble(std::string& out, std::string_view number) {
  size_t start = number.front() == '-' ? 1 : 0;
  bool integer = number.find_first_of(".eE") == std::string_view::npos;
  // Up to 15 digits a double holds an integer exactly and writes it back digit for digit.
  if (integer && number.size() - start <= 15) {
    // Integer -0 is written as 0, whereas -0.0 has a point and takes the path through
    // AppendDouble.
    out.append(number == "-0" ? std::string_view("0") : number);
    return;
  }
  json::AppendDouble(out, toDouble(number));
}

}  // namespace tarvex::jsonpatch::raw
