#pragma once

// Reading JSON text without building a tree. The patch engine keeps every value as the exact
// bytes it came in and only looks one level into the values a pointer walks through; these are
// the scanners it does that with.
//
// Only Validate() accepts arbitrary bytes. Every other function expects text that Validate()
// accepted (or a slice of it naming one whole value) and does no bounds or syntax checking of its
// own: that is what keeps the walks over large documents cheap.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvex::jsonpatch::raw {

// Values nested deeper than this are refused, so that everything walking a value recursively has
// a known stack bound.
inline constexpr int kMaxDepth = 1000;

// Checks that `text` holds exactly one JSON value, with optional JSON whitespace around it.
Error Validate(std::string_view text);

bool IsSpace(char c);
std::string_view Trim(std::string_view text);

// Index just past the value that begins at text[pos].
size_t ValueEnd(std::string_view text, size_t pos);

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

}  // namespace tarvex::jsonpatch::raw
