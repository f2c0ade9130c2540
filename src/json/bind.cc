#include "json/bind.h"

#include <sstream>

namespace tarvex::json {

namespace {

// Deeper values are refused before decoding: copying and freeing a decoded value recurses once
// per level, so a hostile file nested a few thousand levels deep would overflow the stack.
constexpr int kMaxDepth = 1000;

// Whether the first value of `bytes` (which starts at `first`) nests deeper than kMaxDepth.
// Only that value counts; whatever follows it is never read.
bool tooDeep(std::string_view bytes, size_t first) {
  int depth = 0;
  bool inString = false;
  for (size_t i = first; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return false;
    }
  }
  return false;
}

}  // namespace

Result<Json> ParseFirstValue(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && tooDeep(text, first)) {
    return Error(Format("json: value nested deeper than %d levels", kMaxDepth));
  }
  // The stream reader stops after the first complete value instead of insisting on end of input.
  std::istringstream in{std::string(text)};
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  return j;
}

namespace binddetail {

Key ParseKey(std::string_view declared) {
  Key key;
  size_t comma = declared.find(',');
  key.name = declared.substr(0, comma);
  if (comma != std::string_view::npos) {
    key.omitEmpty = declared.substr(comma).find("omitempty") != std::string_view::npos;
  }
  return key;
}

std::string_view KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

Error TypeError(const Json& j, const std::string& path, std::string_view type) {
  std::string what(KindOf(j));
  if (j.is_number()) {
    what.push_back(' ');
    what.append(j.dump());
  }
  if (path.empty()) return Error(Format("json: cannot unmarshal %s into value of type %s", what, type));
  return Error(Format("json: cannot unmarshal %s into field %s of type %s", what, path, type));
}

}  // namespace binddetail

}  // namespace tarvex::json
