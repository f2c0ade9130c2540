#pragma once

// The JSON patch engine: applies a patch (a JSON array of operations "add", "remove", "replace",
// "move", "copy" and "test" with members "op", "path", "from" and "value") to a JSON document and
// returns the re-serialised document. Beyond the standard operations it
//  - lets a pointer token address an array element by a key expression, {'name':'agentcore'}:
//    the first object element whose member "name" holds that text;
//  - accepts negative array indices for "add" (-1 appends) and "remove" (-1 is the last element);
//  - never leaves two equal elements in an array through "add" or "replace": an "add" of a value
//    the array already holds changes nothing, a "replace" with a value held elsewhere in the
//    array removes the replaced element;
//  - compares values with any member named "timestampUTC" set aside;
//  - can ignore a "remove" of a member or element that is not there (allowRemove);
//  - always writes its output anew: object members sorted by name (a name given twice keeps its
//    last value), the requested indent, no final line break; numbers, literals and strings as
//    they were read (escapes kept), except that in strings '<', '>', '&', U+2028 and U+2029 are
//    escaped and ill-formed UTF-8 is replaced; names are written from their decoded text by the
//    shared JSON writer.
// A path without any "/" (the whole document) cannot be the target of an operation. "add" and
// "replace" need a "value" member ("value": null adds null). A "test" of a member that does not
// exist passes when its value is null. A document whose first byte is "[" is an array, any other
// must be an object. Values nested deeper than 1000 levels are refused.
//
// Applying never changes the input: the result is a new text, or an error and no text. The first
// failing operation ends the patch. Errors read as their message, ": " and their cause's message;
// the sentinels below are the causes at the bottom of those chains (check with Error::Is). An
// operation that "does not apply" because its pointer leads nowhere has as cause the failing
// token's error (a key expression without a match) or else "missing value".

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace tarvex::jsonpatch {

inline constexpr std::string_view kErrMissing = "missing value";
inline constexpr std::string_view kErrInvalidState = "invalid state detected";
inline constexpr std::string_view kErrInvalidIndex = "invalid index referenced";
inline constexpr std::string_view kErrTestFailed = "test failed";
inline constexpr std::string_view kErrInvalidDocument = "Invalid JSON Document";
inline constexpr std::string_view kErrInvalidPatch = "Invalid JSON Patch";

// One operation: its members' raw JSON texts by name. A member whose value is JSON null is
// present without a text. Made only by DecodePatch, so every text is valid JSON.
class Operation {
 public:
  using Members = std::map<std::string, std::optional<std::string>, std::less<>>;

  const Members& members() const { return members_; }

  // The "op" text, or "unknown" when it is missing or not a string.
  std::string Kind() const;
  Result<std::string> Path() const;
  Result<std::string> From() const;
  // The decoded "value"; fails when the member is missing or null.
  Result<nlohmann::json> ValueInterface() const;

  // The raw "value" text: nullopt when the member is missing, "null" when it holds JSON null.
  std::optional<std::string_view> RawValue() const;

 private:
  friend Result<std::vector<Operation>> DecodePatch(std::string_view bytes);
  Members members_;
};

// Prints as map[from:"/a" op:"move" path:"/b"], the members' texts as written.
void TarvexFormat(std::string& out, const Operation& op, Verb verb);

using Patch = std::vector<Operation>;

// Parses a patch text: a JSON array of objects.
Result<Patch> DecodePatch(std::string_view bytes);

struct Settings {
  bool allowNegativeIndices = true;
  // Bytes that "copy" operations may add over one patch; 0 means no limit.
  int64_t accumulatedCopySizeLimit = 0;
};

// Compact output, missing members are an error for "remove".
Result<std::string> Apply(const Patch& patch, std::string_view document);
Result<std::string> ApplyIndent(const Patch& patch, std::string_view document,
                                std::string_view indent);
// `indent` is one level of indentation ("" for compact output, no final line break); with
// `allowRemove` a "remove" whose member or element is missing succeeds without a change.
Result<std::string> ApplyIndentAllowRemove(const Patch& patch, std::string_view document,
                                           std::string_view indent, bool allowRemove);
Result<std::string> ApplyWithSettings(const Patch& patch, std::string_view document,
                                      std::string_view indent, bool allowRemove,
                                      const Settings& settings);

}  // namespace tarvex::jsonpatch
