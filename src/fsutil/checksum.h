#pragma once

// File digests: the four digest types, their JSON forms and the services that compute and check
// a digest over a stream. Stateless; any thread may use them at once. Each call reads its stream
// in fixed-size blocks, so memory use does not grow with the stream's length.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace tarvex::fsutil::checksum {

// A digest algorithm, compared as a whole. The zero value (never given one) is none of the four.
struct Type {
  std::int32_t order = 0;
  std::string_view Name;
  std::string_view value;  // JSON text: the name in double quotes

  friend bool operator==(const Type& a, const Type& b) {
    return a.order == b.order && a.Name == b.Name && a.value == b.value;
  }
};

inline constexpr Type kNone{1, "NONE", "\"NONE\""};
inline constexpr Type kMD5{2, "MD5", "\"MD5\""};
inline constexpr Type kSHA1{3, "SHA1", "\"SHA1\""};
inline constexpr Type kSHA256{4, "SHA256", "\"SHA256\""};

// Trimmed and upper-cased "MD5", "SHA1" or "SHA256"; anything else is NONE. Never fails.
Type GetType(std::string_view name);

// The type's JSON text, e.g. "MD5" in quotes.
std::string MarshalJSON(const Type& t);
// Takes a raw JSON token; the quoted names MD5, SHA1, SHA256 (any case, surrounding blanks) give
// that type, every other token (null, numbers, other names) gives NONE. Never fails.
void UnmarshalJSON(Type& t, std::string_view rawToken);

// Binding hooks (json/bind.h); the binder hands a JSON null to the hook too, which reads it as
// NONE.
nlohmann::json TarvexToJson(const Type& t);
Error TarvexFromJson(const nlohmann::json& j, Type& t);
void TarvexFormat(std::string& out, const Type& t, Verb verb);

// A byte stream. Read returns up to `size` bytes, 0 at the end of the stream, or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(char* data, std::size_t size) = 0;
};

// Reads an open file from its current position; does not own or close it.
class FileReader final : public Reader {
 public:
  explicit FileReader(platform::File& file) : file_(file) {}
  Result<std::size_t> Read(char* data, std::size_t size) override { return file_.Read(data, size); }

 private:
  platform::File& file_;
};

// Reads a text held in memory (not owned).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  Result<std::size_t> Read(char* data, std::size_t size) override;

 private:
  std::string_view text_;
};

// The outcome of a validation: `valid` is true exactly when the digest matched (or the type is
// NONE); otherwise `error` says why.
struct [[nodiscard]] Verdict {
  bool valid = false;
  Error error;
};

class Service {
 public:
  virtual ~Service() = default;
  // Lower-case hex digest of everything the reader yields; a failed read returns its error
  // unchanged. Does not close the reader.
  virtual Result<std::string> Calculate(Reader& reader) const = 0;
  // MD5 compares trimmed and upper-cased texts and fails with "Checksum validation failed";
  // SHA-1 and SHA-256 compare upper-cased texts (not trimmed), write a trace line and fail with
  // "ErrChecksumInvalid"; NONE reads nothing and accepts anything.
  virtual Verdict Validate(Reader& reader, std::string_view expected) const = 0;
  // Whether Validate would accept `expected` for content whose digest is `sum`; says nothing
  // (no trace line) either way.
  virtual bool Matches(std::string_view sum, std::string_view expected) const = 0;
};

// The service of one of the four types; any other value (the zero Type) fails with
// "ErrUnsupportedChecksumType".
Result<const Service*> GetService(const Type& t);

}  // namespace tarvex::fsutil::checksum
