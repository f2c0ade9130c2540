// The crypto backends against published vectors and a fixed key, so that both backends are held
// to the same bytes: the digest test vectors, the AES-256-CBC vectors of NIST SP 800-38A (F.2.6),
// and the signatures the openssl tool made once with the fixed test key (testing/fixed_keys.h).

#include "platform/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "testing/fixed_keys.h"

namespace tarvex::platform::crypto {
namespace {

using ::testing::StartsWith;

// Runs digests, AES-256-CBC decryption and RSA signing through the crypto interface and compares
// the results with fixed hex or Base64 text. The small converters come first: inputs go from text
// to bytes, results go back to text, and a mismatch is then readable in the test output. Each test
// checks that a result succeeded before reading its value, or that it failed before reading its
// error. Tests share only constants, so they can run in any order.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xd4 held in a signed char would be negative and
  // index outside kHex. Here it gives 13 and 4, so "d4".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

// Takes two digits at a time, so "0102" gives the bytes 1 and 2. An odd last digit is dropped, and
// std::stoi throws on a pair that does not start with a hex digit.
std::vector<unsigned char> unhex(std::string_view text) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<unsigned char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<unsigned char> fromBase64(std::string_view text) {
  auto raw = Base64Decode(text);
  EXPECT_TRUE(raw.ok());
  return std::vector<unsigned char>(raw->begin(), raw->end());
}

TEST(CryptoDigestTest, KnownDigestsWholeAndInUnevenPieces) {
  const std::string million(1000000, 'a');
  // The input is a pointer so that the three digest kinds share one million-byte string; the
  // strings must outlive the table.
  struct Case {
    DigestKind kind;
    const std::string* input;
    std::string_view want;
  };
  const std::string empty, abc = "abc";
  const Case cases[] = {
      {DigestKind::kMD5, &empty, "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestKind::kMD5, &abc, "900150983cd24fb0d6963f7d28e17f72"},
      {DigestKind::kMD5, &million, "7707d6ae4e027c70eea2a935c2296f21"},
      {DigestKind::kSHA1, &empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestKind::kSHA1, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestKind::kSHA1, &million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {DigestKind::kSHA256, &empty,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestKind::kSHA256, &abc,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestKind::kSHA256, &million,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Piece sizes that straddle the 64-byte block in every way, empty pieces included.
  const size_t pieces[] = {1, 0, 63, 65, 7, 4096, 127, 0, 1000, 64, 65537};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(DigestName(c.kind)) + " of " + std::to_string(c.input->size()));
    auto whole = Digest::New(c.kind);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    whole->Update(*c.input);
    auto sum = whole->Finish();
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(hex(*sum), c.want);

    // Finish ended the first digest, so the split run starts from a new one.
    auto split = Digest::New(c.kind);
    ASSERT_TRUE(split.ok());
    std::string_view rest = *c.input;
    // The sizes are used in rotation until the input is gone. "abc" goes in as 1, 0 and 2 bytes.
    // The empty input makes no Update call at all, while the run above passes an empty one. A zero
    // size makes no progress, so the loop ends only because other sizes are above zero.
    for (size_t i = 0; !rest.empty(); ++i) {
      size_t n = std::min(pieces[i % std::size(pieces)], rest.size());
      split->Update(std::span(reinterpret_cast<const unsigned char*>(rest.data()), n));
      rest.remove_prefix(n);
    }
    auto splitSum = split->Finish();
    ASSERT_TRUE(splitSum.ok());
    EXPECT_EQ(hex(*splitSum), c.want);
  }
}

// SP 800-38A F.2.6 (CBC-AES256.Decrypt).
constexpr std::string_view kAesKey =
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
constexpr std::string_view kAesIV = "000102030405060708090a0b0c0d0e0f";
// Four consecutive 16-byte blocks of one message. Their order matters, as each block is the
// chaining vector of the next, and kAesPlain pairs with them by index.
constexpr std::string_view kAesCipher[] = {
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6", "9cfc4e967edb808d679f777bc6702c7d",
    "39f23369a9d9bacfa530e26304231461", "b2eb05e2c39be9fcda6c19078c6a9d1b"};
constexpr std::string_view kAesPlain[] = {
    "6bc1bee22e409f96e93d7e117393172a", "ae2d8a571e03ac9c9eb76fac45af8e51",
    "30c81c46a35ce411e5fbc1191a0a52ef", "f69f2445df4f9b17ad2b417be66c3710"};

// The result must hold a value; callers assert ok() first.
std::string plainHex(const Result<SecretBytes>& r) {
  return hex(std::string_view(reinterpret_cast<const char*>(r->data()), r->size()));
}

TEST(CryptoAesTest, DecryptsTheStandardVectorsWithChaining) {
  std::string cipherHex, wantHex;
  for (int i = 0; i < 4; ++i) {
    cipherHex += kAesCipher[i];
    wantHex += kAesPlain[i];
  }
  auto key = unhex(kAesKey);
  auto whole = DecryptAes256Cbc(key, unhex(kAesIV), unhex(cipherHex));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  // The last plaintext byte is 0x10, so code that trusted it as a padding count would drop 16
  // bytes, and code that verified padding would report an error. All 64 bytes must come back.
  EXPECT_EQ(plainHex(whole), wantHex) << "no padding may be taken off";

  // Each block alone, with the previous cipher block as its vector: the chaining is CBC's.
  for (int i = 0; i < 4; ++i) {
    auto iv = unhex(i == 0 ? kAesIV : kAesCipher[i - 1]);
    auto one = DecryptAes256Cbc(key, iv, unhex(kAesCipher[i]));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(plainHex(one), kAesPlain[i]) << "block " << i;
  }
}

TEST(CryptoAesTest, RefusesWrongSizes) {
  auto key = unhex(kAesKey);
  auto iv = unhex(kAesIV);
  auto block = unhex(kAesCipher[0]);
  // 16 bytes is a valid AES key length, so this is refused only if the code insists on 32 rather
  // than choosing the variant by key size.
  std::vector<unsigned char> shortKey(key.begin(), key.begin() + 16);
  std::vector<unsigned char> partial(block.begin(), block.begin() + 15);
  std::vector<unsigned char> longIV(32, 0);
  // Zero is a multiple of 16, so a check for whole blocks alone would let empty text through.
  std::vector<unsigned char> none;
  // Each case spoils one argument and keeps the other two valid, so a refusal can only come from
  // that one. The members are references, so the vectors above must outlive the table.
  struct Case {
    const char* name;
    const std::vector<unsigned char>& key;
    const std::vector<unsigned char>& iv;
    const std::vector<unsigned char>& text;
  } cases[] = {
      {"an AES-128 key", shortKey, iv, block},
      {"a 32-byte vector", key, longIV, block},
      {"a partial block", key, iv, partial},
      {"no text", key, iv, none},
  };
  for (const Case& c : cases) {
    auto r = DecryptAes256Cbc(c.key, c.iv, c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().message(), StartsWith("crypto/aes: ")) << c.name;
  }
}

using testing::kFixedEcPkcs8;
using testing::kFixedRsaPkcs8;

// Exact comparison works because PKCS#1 v1.5 signatures hold no random part: the same key and data
// give the same bytes each time. A salted scheme such as PSS would need verification instead.
TEST(CryptoRsaTest, SignaturesAreTheKnownBytes) {
  struct Case {
    std::string data;
    std::string_view want;  // Base64 of the signature `openssl dgst -sha256 -sign` made
  } cases[] = {
      {"", testing::kFixedRsaSignatureOfEmpty},
      {"abc", testing::kFixedRsaSignatureOfAbc},
  };
  auto key = RsaPrivateKey::FromPkcs8(fromBase64(kFixedRsaPkcs8));
  ASSERT_TRUE(key.ok()) << key.error().message();
  // Both inputs are signed with the same key object, so signing must leave it usable. Empty data
  // is still hashed and signed, not refused.
  for (const Case& c : cases) {
    auto signature = key->SignSha256(c.data);
    ASSERT_TRUE(signature.ok()) << signature.error().message();
    EXPECT_EQ(Base64Encode(*signature), c.want) << "signing '" << c.data << "'";
  }
}

TEST(CryptoRsaTest, KeysThatAreNotOneRsaPkcs8KeyFailWithTheirTexts) {
  const auto rsa = fromBase64(kFixedRsaPkcs8);
  // The key itself stays intact; the extra zero lies after the outer sequence, so only a check for
  // leftover input can reject it.
  auto withTrailer = rsa;
  withTrailer.push_back(0);
  // Version 0, rsaEncryption, and an INTEGER where the RSAPrivateKey sequence belongs.
  const auto rsaOidNoKey = unhex("3017020100300d06092a864886f70d01010105000403020100");
  // The same shape under the algorithm 1.2.3.4, which no library knows.
  const auto unknownAlgorithm = unhex("300f020100300506032a03040403020100");
  // Starts with 'n' (0x6e), not the 0x30 of a DER sequence, so parsing stops at the first tag.
  const std::string_view notDer = "not a key at all";
  struct Case {
    const char* name;
    std::vector<unsigned char> der;
    std::string want;  // the whole text, or its start when the library's reason follows
    bool whole;
  } cases[] = {
      {"nothing", {}, "x509: failed to parse PKCS#8 private key: ", false},
      {"not DER",
       {notDer.begin(), notDer.end()},
       "x509: failed to parse PKCS#8 private key: ",
       false},
      {"cut short",
       {rsa.begin(), rsa.begin() + rsa.size() / 2},
       "x509: failed to parse PKCS#8 private key: ",
       false},
      {"RSA algorithm without an RSA key", rsaOidNoKey,
       "x509: failed to parse PKCS#8 private key: ", false},
      {"an unknown algorithm", unknownAlgorithm,
       "x509: failed to parse PKCS#8 private key: ", false},
      {"a byte after the key", withTrailer, "x509: trailing data after PKCS#8 private key", true},
      {"an EC key", fromBase64(kFixedEcPkcs8), kErrNotRsaKey, true},
  };
  // The cases fail at different depths. Half a key declares more bytes than are present, the key
  // without an RSA sequence passes the outer layer and fails inside, and the EC key is well formed
  // but of the wrong kind, which has its own message.
  for (const Case& c : cases) {
    auto key = RsaPrivateKey::FromPkcs8(c.der);
    ASSERT_FALSE(key.ok()) << c.name;
    if (c.whole) {
      EXPECT_EQ(key.error().message(), c.want) << c.name;
    } else {
      EXPECT_THAT(key.error().message(), StartsWith(c.want)) << c.name;
      // StartsWith also accepts a message equal to the prefix, so the length check is what proves
      // that some reason follows the colon.
      EXPECT_GT(key.error().message().size(), c.want.size()) << c.name << ": a reason is given";
    }
  }
}

}  // namespace
}  // namespace tarvex::platform::crypto
