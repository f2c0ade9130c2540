/*
 * Exercises the digest types and services through their public functions, with readers that split
 * the input unevenly or fail partway. Known digests pin the calculation, and tables of names and
 * JSON tokens pin the parsing. The validation tests compare whole error messages, and one also
 * searches the captured log, so a change of wording in the code under test shows up here.
 */
#include "fsutil/checksum.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fsutil/test_support.h"

namespace tarvex::fsutil::checksum {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;

// Hands out its text a few bytes at a time, so digests are fed in many uneven pieces.
class DribbleReader final : public Reader {
 public:
  explicit DribbleReader(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> Read(char* data, std::size_t size) override {
    // The third term is at least 1, so 0 is returned only at the end of the text or for a zero
    // size. Starting at position 0 it gives 1 byte, then at position 1 it gives 1 + 1 + 100000 =
    // 100002. It peaks at 200007, and the remaining length caps the last piece.
    std::size_t n = std::min({size, text_.size() - pos_, 1 + pos_ % 7 + (pos_ % 3) * 100000});
    std::copy_n(text_.data() + pos_, n, data);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// Yields some bytes, then fails.
class FailingReader final : public Reader {
 public:
  Result<std::size_t> Read(char* data, std::size_t size) override {
    // Only the first call can succeed, so a digest has already taken in one byte when the error
    // arrives. The size check avoids writing into an empty buffer.
    if (calls_++ == 0 && size > 0) {
      data[0] = 'x';
      return std::size_t{1};
    }
    return Error("read pipe: connection reset by peer");
  }

 private:
  int calls_ = 0;
};

TEST(ChecksumTest, DigestsMatchPublishedVectors) {
  // Longer than one 262144-byte block, so even the plain StringReader needs four reads with data:
  // three full ones and a last one of 213568 bytes.
  const std::string million(1'000'000, 'a');
  struct Case {
    Type type;
    std::string input;
    std::string digest;
  } cases[] = {
      {kMD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {kMD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {kMD5, million, "7707d6ae4e027c70eea2a935c2296f21"},
      {kSHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {kSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kSHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {kSHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {kSHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kSHA256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("%s of %d bytes", c.type.Name, c.input.size()));
    auto service = GetService(c.type);
    ASSERT_TRUE(service.ok());
    StringReader whole(c.input);
    // An error turns into an empty text, which equals none of the expected digests, so it fails
    // the check.
    EXPECT_EQ((*service)->Calculate(whole).value_or(""), c.digest);
    DribbleReader pieces(c.input);
    EXPECT_EQ((*service)->Calculate(pieces).value_or(""), c.digest);
  }
  StringReader any("abc");
  // The fallback "x" tells a successful empty result from an error.
  EXPECT_EQ((*GetService(kNone))->Calculate(any).value_or("x"), "");
}

TEST(ChecksumTest, GetTypeTrimsAndUpperCasesKnownNames) {
  // The hyphen in "sha-256" is not dropped, so that name is unknown. "none" gives kNone by the
  // same fall-through as any unknown name.
  struct Case {
    std::string name;
    Type want;
  } cases[] = {{" sha256 ", kSHA256}, {"md5", kMD5},   {"Sha1", kSHA1},   {"sha-256", kNone},
               {"", kNone},           {"none", kNone}, {"SHA512", kNone}, {"\tMD5\n", kMD5}};
  for (const auto& c : cases) EXPECT_EQ(GetType(c.name), c.want) << "name " << c.name;
}

TEST(ChecksumTest, GetServiceRefusesTheZeroType) {
  auto none = GetService(Type{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "ErrUnsupportedChecksumType");
  for (const Type& t : {kNone, kMD5, kSHA1, kSHA256}) EXPECT_TRUE(GetService(t).ok()) << t.Name;
}

TEST(ChecksumTest, JsonFormsOfType) {
  Type t;
  UnmarshalJSON(t, " \"md5\" ");
  EXPECT_EQ(t, kMD5);
  EXPECT_EQ(t.order, 2);
  for (const char* token : {"null", "\"SHA512\"", "\"NONE\"", "12", "\"\""}) {
    // Starts from a real type, so the check proves that an unmatched token overwrites the old
    // value.
    Type u = kSHA1;
    UnmarshalJSON(u, token);
    EXPECT_EQ(u, kNone) << token;
  }
  EXPECT_EQ(MarshalJSON(kSHA1), "\"SHA1\"");
  EXPECT_EQ(TarvexToJson(kSHA256).dump(), "\"SHA256\"");
  Type v;
  // An Error converts to true when it holds a failure, so false here means success.
  EXPECT_FALSE(TarvexFromJson(nlohmann::json("sha256"), v));
  EXPECT_EQ(v, kSHA256);
  EXPECT_EQ(Format("%v", kMD5), "{2 MD5 \"MD5\"}");
}

TEST(ChecksumTest, ValidateDiffersBetweenMd5AndSha) {
  TempDir dir;
  LogCapture log(dir);
  const std::string content = "hello\n";
  // Upper case and a trailing line break together: MD5 accepts this text because it trims and
  // ignores case.
  const std::string md5 = "B1946AC92492D2347C6235B4D2611184\n";
  const std::string sha256 = "5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03\n";

  StringReader a(content);
  Verdict v = (*GetService(kMD5))->Validate(a, md5);
  EXPECT_TRUE(v.valid);
  EXPECT_FALSE(v.error);

  // SHA digests are compared without trimming: the line break makes it a mismatch.
  StringReader b(content);
  v = (*GetService(kSHA256))->Validate(b, sha256);
  EXPECT_FALSE(v.valid);
  EXPECT_EQ(v.error.message(), "ErrChecksumInvalid");
  // The trace shows the calculated digest in lower case and the expected text just as it was
  // passed in.
  EXPECT_NE(log.Text().find("Invalid CheckSum :- Calculated checksum : "
                            "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03 & "
                            "downloaded file checksum : 5891B5"),
            std::string::npos)
      << log.Text();

  StringReader c(content);
  // Taking 64 characters, two for each of the 32 digest bytes, drops only the line break; the
  // upper case still matches.
  v = (*GetService(kSHA256))->Validate(c, sha256.substr(0, 64));
  EXPECT_TRUE(v.valid);

  StringReader d(content);
  v = (*GetService(kMD5))->Validate(d, "00000000000000000000000000000000");
  EXPECT_FALSE(v.valid);
  EXPECT_EQ(v.error.message(), "Checksum validation failed");

  StringReader e(content);
  // The trailing space stays in the comparison, 41 characters against 40, so this is a mismatch.
  v = (*GetService(kSHA1))->Validate(e, "f572d396fae9206628714fb2ce00f72e94f2258f ");
  EXPECT_EQ(v.error.message(), "ErrChecksumInvalid");
}

TEST(ChecksumTest, FailingReaderFailsEveryValidateButNone) {
  for (const Type& t : {kMD5, kSHA1, kSHA256}) {
    FailingReader r;
    Verdict v = (*GetService(t))->Validate(r, "abc");
    EXPECT_FALSE(v.valid) << t.Name;
    EXPECT_EQ(v.error.message(),
              "Checksum cannot be Calculated from downloaded component, Err : read pipe: "
              "connection reset by peer")
        << t.Name;
    // A fresh reader again yields one byte before failing. Calculate passes the read error on
    // bare, while Validate above puts its own text in front.
    FailingReader r2;
    auto sum = (*GetService(t))->Calculate(r2);
    ASSERT_FALSE(sum.ok());
    EXPECT_EQ(sum.error().message(), "read pipe: connection reset by peer");
  }
  // NONE never touches the reader, so even one that would fail is accepted.
  FailingReader r;
  Verdict v = (*GetService(kNone))->Validate(r, "anything");
  EXPECT_TRUE(v.valid);
  StringReader empty("");
  EXPECT_TRUE((*GetService(kNone))->Validate(empty, "").valid);
}

}  // namespace
}  // namespace tarvex::fsutil::checksum
