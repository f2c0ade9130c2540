/*
 * Turns a byte stream into a hex digest and checks it against an expected text. Both steps meet in
 * one service object: validation calculates first, then hands the result to the same comparison
 * that callers can use alone. GetService picks the object by comparing the type with the known
 * constants. The service objects hold only constant settings, so the moving state of a calculation
 * lives in the reader and in locals.
 */
#include "fsutil/checksum.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/format.h"
#include "log/log.h"
#include "platform/crypto.h"

namespace tarvex::fsutil::checksum {

namespace {

// 262144 bytes; one buffer of this size is reused for the whole stream.
constexpr std::size_t kBlock = std::size_t{256} * 1024;

Result<std::string> digest(platform::crypto::DigestKind kind, Reader& reader) {
  auto d = platform::crypto::Digest::New(kind);
  if (!d.ok()) return d.error();
  // Not zero-filled: a digest of a small file would otherwise pay for clearing the whole block.
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  for (;;) {
    auto n = reader.Read(buf.get(), kBlock);
    // A failed read leaves before Finish, so a digest of half a stream is never returned.
    if (!n.ok()) return n.error();
    // Zero bytes means end of stream, so an empty stream goes straight to Finish and yields the
    // digest of no data.
    if (*n == 0) break;
    d->Update(std::string_view(buf.get(), *n));
  }
  auto raw = d->Finish();
  if (!raw.ok()) return raw.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(raw->size() * 2);
  // The unsigned type keeps both table indexes within 0 to 15; a negative char would index before
  // the table. Byte 0xd4 appends "d", then "4".
  for (unsigned char c : *raw) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xf];
  }
  return hex;
}

// The digests differ only in how a calculated and an expected text are compared and in what a
// mismatch reports.
class DigestImpl final : public Service {
 public:
  // MD5 trims both texts and fails quietly; the SHA digests compare untrimmed texts and leave a
  // trace line.
  DigestImpl(platform::crypto::DigestKind kind, bool md5Rules) : kind_(kind), md5Rules_(md5Rules) {}
  Result<std::string> Calculate(Reader& r) const override { return digest(kind_, r); }
  Verdict Validate(Reader& r, std::string_view expected) const override {
    auto sum = Calculate(r);
    // Failure to calculate is reported the same way under both rule sets, and nothing is compared.
    if (!sum.ok()) {
      return {false,
              Error(Format("Checksum cannot be Calculated from downloaded component, Err : %v",
                           sum.error()))};
    }
    if (Matches(*sum, expected)) return {true, Error()};
    if (md5Rules_) return {false, Error("Checksum validation failed")};
    log::Get().Trace("",
                     "Invalid CheckSum :- Calculated checksum : %s & downloaded file checksum : %s",
                     *sum, expected);
    return {false, Error("ErrChecksumInvalid")};
  }
  bool Matches(std::string_view sum, std::string_view expected) const override {
    if (md5Rules_) return AsciiUpper(TrimSpace(sum)) == AsciiUpper(TrimSpace(expected));
    return AsciiUpper(sum) == AsciiUpper(expected);
  }

 private:
  platform::crypto::DigestKind kind_;
  bool md5Rules_;
};

class NoneImpl final : public Service {
 public:
  Result<std::string> Calculate(Reader&) const override { return std::string(); }
  Verdict Validate(Reader&, std::string_view) const override { return {true, Error()}; }
  bool Matches(std::string_view, std::string_view) const override { return true; }
};

// GetService hands out pointers to these shared objects, so callers must not delete them.
const DigestImpl kMd5Service(platform::crypto::DigestKind::kMD5, true);
const DigestImpl kSha1Service(platform::crypto::DigestKind::kSHA1, false);
const DigestImpl kSha256Service(platform::crypto::DigestKind::kSHA256, false);
const NoneImpl kNoneService;

}  // namespace

Type GetType(std::string_view name) {
  std::string n = AsciiUpper(TrimSpace(name));
  // NONE is left out because the fall-through already returns it.
  for (const Type& t : {kMD5, kSHA1, kSHA256}) {
    if (n == t.Name) return t;
  }
  return kNone;
}

std::string MarshalJSON(const Type& t) { return std::string(t.value); }

void UnmarshalJSON(Type& t, std::string_view rawToken) {
  // The candidates' values include their quotes, so a bare md5 gives NONE. Blanks inside the
  // quotes are not trimmed either, unlike in GetType.
  std::string token = AsciiUpper(TrimSpace(rawToken));
  for (const Type& candidate : {kMD5, kSHA1, kSHA256}) {
    if (token == candidate.value) {
      t = candidate;
      return;
    }
  }
  t = kNone;
}

nlohmann::json TarvexToJson(const Type& t) {
  // The value is always a quoted name; the zero Type writes an empty text.
  return nlohmann::json(t.Name);
}

Error TarvexFromJson(const nlohmann::json& j, Type& t) {
  // Dumping restores the quotes that UnmarshalJSON matches on: the JSON string sha256 becomes
  // "sha256" in quotes, then upper case.
  UnmarshalJSON(t, j.dump());
  return Error();
}

void TarvexFormat(std::string& out, const Type& t, Verb verb) {
  // Without the plus flag kMD5 prints as {2 MD5 "MD5"}; with it, each field is labelled.
  out += verb.plus ? Format("{order:%d Name:%s value:%s}", t.order, t.Name, t.value)
                   : Format("{%d %s %s}", t.order, t.Name, t.value);
}

Result<std::size_t> StringReader::Read(char* data, std::size_t size) {
  // The view itself is the read position: it shrinks from the front, and once it is empty each
  // further call returns 0.
  std::size_t n = std::min(size, text_.size());
  std::copy_n(text_.data(), n, data);
  text_.remove_prefix(n);
  return n;
}

Result<const Service*> GetService(const Type& t) {
  // Equality covers order, name and value together, so a Type with only some fields matching
  // reaches the error below.
  if (t == kMD5) return static_cast<const Service*>(&kMd5Service);
  if (t == kSHA1) return static_cast<const Service*>(&kSha1Service);
  if (t == kSHA256) return static_cast<const Service*>(&kSha256Service);
  if (t == kNone) return static_cast<const Service*>(&kNoneService);
  return Error("ErrUnsupportedChecksumType");
}

}  // namespace tarvex::fsutil::checksum
