#pragma once

// Reading JSON text without building a tree. The patch engine keeps every value as the exact
// bytes it came in and only looks one level into the values a pointer walks through; these are
// the scanners it does that with.
//
// Only Validate() accepts arbitrary bytes. Every other function expects text that Validate()
// accepted (or a slice of it naming one whole value) and does no bounds or syntax checking of its
// own: that is what keeps the walks over large documents cheap.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvex::jsonpatch::raw {

// Values nested deeper than this are refused, so that everything walking a value recursively has
// a known stack bound.
inline constexpr int kMaxDepth = 1000;

// Checks that `text` holds exactly one JSON value, with optional JSON whitespace around it. With
// `strictText` every string must also be well-formed UTF-8 with its \u escapes forming proper
// surrogate pairs, and every number within the double range, as a strict decoder demands: a
// string that passes then decodes (DecodeString) to exactly the text such a decoder gives, with
// nothing replaced.
Error Validate(std::string_view text, bool strictText = false);

// What the shared writer changes in the layout of a value it writes anew, as Validate counts it.
struct Layout {
  size_t blanks = 0;   // whitespace between tokens, which the writer drops
  size_t lines = 0;    // line breaks an indented write puts in: one before each element or member
                       // and one before the closing of each container that holds any
  size_t levels = 0;   // the indents of those lines, summed
  size_t members = 0;  // names: each is followed by ": " instead of ":" when indented
};
// Validate that also counts `layout` of a text it accepts.
Error Validate(std::string_view text, bool strictText, Layout& layout);
// The size of a validated text of `size` bytes and `layout` once written with `indent`, escapes
// the writer adds to strings left out.
size_t WrittenSize(size_t size, const Layout& layout, std::string_view indent);

inline constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = true;
  return t;
}();
inline bool IsSpace(char c) { return kSpace[static_cast<unsigned char>(c)]; }
// The first index from `pos` on that holds no blank (or the text's size).
inline size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}
std::string_view Trim(std::string_view text);

// Index just past the value that begins at text[pos].
size_t ValueEnd(std::string_view text, size_t pos);

// Index just past the string that begins at text[pos]; `plain` tells whether its content holds
// nothing but printable ASCII other than '<', '>', '&' and '\\', so that every writer writes it
// exactly as it stands (and its decoded text is the content itself).
size_t StringEnd(std::string_view text, size_t pos, bool& plain);

// The first byte tells the kind of a trimmed value.
inline bool IsObject(std::string_view v) { return !v.empty() && v.front() == '{'; }
inline bool IsArray(std::string_view v) { return !v.empty() && v.front() == '['; }
inline bool IsString(std::string_view v) { return !v.empty() && v.front() == '"'; }

// Walks the members of an object text one level deep.
class MemberReader {
 public:
  explicit MemberReader(std::string_view object);
  // The key's text between its quotes (still escaped) and the member's value text.
  bool Next(std::string_view& key, std::string_view& value);
  // Once Next has returned false: the index just past the object's closing brace. The text given
  // may go on after the object.
  size_t End() const { return pos_ + 1; }

 private:
  std::string_view text_;
  size_t pos_;
};

// Walks the elements of an array text one level deep.
class ElementReader {
 public:
  explicit ElementReader(std::string_view array);
  bool Next(std::string_view& value);

 private:
  std::string_view text_;
  size_t pos_;
};

// Turns the text between a string's quotes into UTF-8. A lone surrogate escape and ill-formed
// UTF-8 become U+FFFD, so that names read from a file are always text the writer keeps as is.
void DecodeString(std::string_view inner, std::string& out);

// Decodes a string value (quotes included). Returns false when `value` is not a string.
bool StringValue(std::string_view value, std::string& out);

// Appends a string value (quotes included) in the form the engine writes: escapes already in the
// text are kept as written; '<', '>' and '&', U+2028 and U+2029 are escaped and invalid UTF-8 is
// replaced, exactly as the shared JSON writer does for a string it writes.
void AppendRawString(std::string& out, std::string_view value);
// True when AppendRawString would append `value` unchanged.
bool WrittenAsIs(std::string_view value);

// Appends a string value (quotes included) as the shared JSON writer writes its decoded text:
// escapes in the input are decoded first ("\u0041" and "\/" are written "A" and "/"). For text
// that passed the strict Validate.
void AppendDecodedString(std::string& out, std::string_view value);

// Appends a number as the shared JSON writer writes it from its double value (numbersAsDouble):
// the nearest double, in the shortest form that reads back to it ("1.50" -> "1.5", "1E21" ->
// "1e+21", digits beyond 2^53 lost, a number too small for a double 0). An integer "-0" is 0, as
// a decoder that keeps integers as integers reads it.
void AppendNumberAsDouble(std::string& out, std::string_view number);

}  // namespace tarvex::jsonpatch::raw
