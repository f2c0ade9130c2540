#pragma once

// Reading one JSON document from a file or a text into a typed value. Every failure is an
// exception (errors/exception.h) whose message is one of the codes below; the cause, when there
// is one, is the read or decoder error. A failed decode may leave the target partly filled.
// Stateless: calls may run in parallel.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "json/bind.h"

namespace tarvex::json {

inline constexpr char kJSONEmptyFilePath[] = "JSONEmptyFilePath";
inline constexpr char kJSONFileNotFound[] = "JSONFileNotFound";
inline constexpr char kJSONFilePermissionDenied[] = "JSONFilePermissionDenied";
inline constexpr char kJSONInvalidFilePathOrUnableToRead[] = "JSONInvalidFilePathOrUnableToRead";
inline constexpr char kJSONBlankString[] = "JSONBlankString";
inline constexpr char kJSONNotAPointerOrNil[] = "JSONNotAPointerOrNil";
inline constexpr char kJSONInvalidStream[] = "JSONInvalidStream";
inline constexpr char kJSONFailedToDeserialize[] = "JSONFailedToDeserialize";

// The value a read fills, given as a pointer to anything Decode accepts (records, maps, lists,
// Json); a null pointer is an absent target. Does not own the value.
class Target {
 public:
  Target(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  requires(!std::is_const_v<T>) Target(T* value)  // NOLINT(google-explicit-constructor)
      : value_(value), decode_(value ? &decodeAs<T> : nullptr) {}

  bool present() const { return value_ != nullptr; }
  Error Decode(const Json& j) const { return decode_(j, value_); }

 private:
  template <class T>
  static Error decodeAs(const Json& j, void* value) {
    return json::Decode(j, *static_cast<T*>(value));
  }

  void* value_ = nullptr;
  Error (*decode_)(const Json&, void*) = nullptr;
};

class DeserializerJSON {
 public:
  virtual ~DeserializerJSON() = default;
  virtual Error ReadFile(Target target, std::string_view path) const = 0;
  virtual Error ReadString(Target target, std::string_view text) const = 0;
};

// The one implementation, shared by every caller.
const DeserializerJSON& GetDeserializer();

// Reads the whole file at `path` and decodes it. An empty path fails with JSONEmptyFilePath; a
// file that cannot be read fails with the code GetOsErrorMessage gives for the read error, else
// JSONInvalidFilePathOrUnableToRead, the read error ("open <path>: no such file or directory")
// being the cause.
Error ReadFile(Target target, std::string_view path);

// Decodes `text`; an empty text fails with JSONBlankString.
Error ReadString(Target target, std::string_view text);

// Decodes the first JSON value of `bytes`, leaving what follows unread. An absent target fails
// with JSONNotAPointerOrNil before the input is looked at; input that is blank or begins with "]"
// or "}" fails with JSONInvalidStream; malformed JSON or a value of the wrong kind fails with
// JSONFailedToDeserialize, the decoder's error being the cause. A value nested deeper than 1000
// levels fails the same way before it is decoded (decoding it could exhaust the stack).
Error Deserialize(Target target, std::string_view bytes);

// The JSON code for a file-system error from a read: JSONFileNotFound when the path does not
// exist, JSONFilePermissionDenied when it may not be read; nothing for other errors.
std::optional<std::string> GetOsErrorMessage(const Error& err);

// Category and code of an error of this reader: "FileSystem"/"AccessDenied" for
// JSONFilePermissionDenied, "FileSystem"/"FileNotFound" for JSONFileNotFound, else
// "Internal"/"Operational".
std::pair<std::string, std::string> DetermineJsonDeserializeErrors(const Error& err);

}  // namespace tarvex::json
