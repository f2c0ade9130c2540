// The key manager with keys made at test time. The encrypted PEM texts are written by OpenSSL's
// own legacy PEM writer, so the decryption is checked against an independent implementation, and
// signatures are verified with OpenSSL against the key's public half.

#include "net/key_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/base64.h"

namespace tarvex::net::cryptomgr {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPassphrase[] = "0123456789abcdef";  // 16 bytes, as the installation supplies

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Serialises a text as it is, so the PEM writer can encrypt arbitrary bytes.
int RawBytes(const void* x, unsigned char** out) {
  const auto* s = static_cast<const std::string*>(x);
  if (out != nullptr) {
    std::memcpy(*out, s->data(), s->size());
    *out += s->size();
  }
  return static_cast<int>(s->size());
}

std::string Pkcs8Der(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key), PKCS8_PRIV_KEY_INFO_free);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// A PEM block `label` holding `content`, encrypted by OpenSSL with `cipher` under `passphrase`
// (unencrypted when `cipher` is null).
std::string Pem(const std::string& content, const char* label, const EVP_CIPHER* cipher,
                const std::string& passphrase) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  auto* pass = reinterpret_cast<const unsigned char*>(passphrase.data());
  int ok = PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void*>(&RawBytes), label, bio.get(), &content,
                              cipher, pass, static_cast<int>(passphrase.size()), nullptr, nullptr);
  EXPECT_EQ(ok, 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Whether OpenSSL itself can decrypt `pem` under `passphrase`: a wrong passphrase still yields
// valid padding about once in 256 keys, and the tests must not depend on that chance.
bool OpenSslDecrypts(const std::string& pem, const std::string& passphrase) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return false;
  EVP_CIPHER_INFO info;
  bool ok = PEM_get_EVP_CIPHER_INFO(header, &info) == 1 &&
            PEM_do_header(&info, data, &len, nullptr, const_cast<char*>(passphrase.c_str())) == 1;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return ok;
}

class KeyManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = EVP_RSA_gen(2048);
    ec_ = EVP_EC_gen("P-256");
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(rsa_);
    EVP_PKEY_free(ec_);
  }

  std::string KeyPem(const std::string& passphrase = kPassphrase) {
    return Pem(Pkcs8Der(rsa_), "RSA PRIVATE KEY", EVP_aes_256_cbc(), passphrase);
  }
  std::unique_ptr<CryptoMgr> Manager() {
    Config c;
    c.Password.bytes = kPassphrase;
    return GetRSA(c);
  }

  static EVP_PKEY* rsa_;
  static EVP_PKEY* ec_;
};

EVP_PKEY* KeyManagerTest::rsa_ = nullptr;
EVP_PKEY* KeyManagerTest::ec_ = nullptr;

bool Verifies(EVP_PKEY* key, const std::string& data, const std::string& signatureBase64) {
  auto signature = Base64Decode(signatureBase64);
  if (!signature.ok()) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  return EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                          signature->size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

TEST_F(KeyManagerTest, SignaturesVerifyWithThePublicHalfAndRepeat) {
  auto manager = Manager();
  std::string pem = KeyPem();
  auto first = manager->SignData("", pem);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = manager->SignData("", pem);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->size(), 344u);  // 256 signature bytes in padded Base64
  EXPECT_TRUE(Verifies(rsa_, "", *first));
  EXPECT_FALSE(Verifies(rsa_, "x", *first));

  auto payload = manager->SignData("payload", pem);
  ASSERT_TRUE(payload.ok());
  EXPECT_TRUE(Verifies(rsa_, "payload", *payload));
}

TEST_F(KeyManagerTest, TolerantFraming) {
  std::string pem = KeyPem();
  // Text before the block, Windows line ends, blank space after it, a lower-case vector.
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  size_t iv = pem.find("AES-256-CBC,") + 12;
  std::string lowerIV = pem;
  for (size_t i = iv; i < iv + 32; ++i) lowerIV[i] = static_cast<char>(std::tolower(lowerIV[i]));
  for (const std::string& text : {"comment\n" + pem, crlf, pem + "\n\n  \n", lowerIV}) {
    auto sig = Manager()->SignData("", text);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_TRUE(Verifies(rsa_, "", *sig));
  }
}

TEST_F(KeyManagerTest, BadKeysFailWithTheirTexts) {
  std::string pem = KeyPem();
  std::string otherPassphrase = "fedcba9876543210";
  std::string foreign = KeyPem(otherPassphrase);
  while (OpenSslDecrypts(foreign, kPassphrase)) foreign = KeyPem(otherPassphrase);
  struct Case {
    std::string name;
    std::string pem;
    std::string want;  // the whole text, or its start for parser errors
  } cases[] = {
      {"empty text", "", kErrDecodePEM},
      {"no PEM at all", "not a key", kErrDecodePEM},
      {"a second block follows", pem + pem, kErrDecodePEM},
      {"another label", Pem(Pkcs8Der(rsa_), "PRIVATE KEY", EVP_aes_256_cbc(), kPassphrase),
       kErrDecodePEM},
      {"cut short", pem.substr(0, pem.size() / 2), kErrDecodePEM},
      {"not encrypted", Pem(Pkcs8Der(rsa_), "RSA PRIVATE KEY", nullptr, ""), kErrDecryptPEM},
      {"another passphrase", foreign, kErrDecryptPEM},
      {"another cipher", Pem(Pkcs8Der(rsa_), "RSA PRIVATE KEY", EVP_des_ede3_cbc(), kPassphrase),
       kErrDecryptPEM},
      {"not an RSA key", Pem(Pkcs8Der(ec_), "RSA PRIVATE KEY", EVP_aes_256_cbc(), kPassphrase),
       kErrDecodePEM},
      {"not PKCS#8 inside",
       Pem("not a key at all", "RSA PRIVATE KEY", EVP_aes_256_cbc(), kPassphrase),
       "x509: failed to parse PKCS#8 private key"},
  };
  auto manager = Manager();
  for (const auto& c : cases) {
    auto sig = manager->SignData("", c.pem);
    ASSERT_FALSE(sig.ok()) << c.name;
    EXPECT_THAT(sig.error().message(), StartsWith(c.want)) << c.name;
    EXPECT_EQ(sig.error().message().find(kPassphrase), std::string::npos);
    EXPECT_EQ(sig.error().message().find("MII"), std::string::npos) << "no key material";
  }
}

TEST_F(KeyManagerTest, TheProcessManagerFollowsTheConfigurationUntilOneIsInstalled) {
  std::string pem = KeyPem();
  while (OpenSslDecrypts(pem, "")) pem = KeyPem();
  config::ResetForTesting();  // the defaults: no passphrase
  EXPECT_EQ(ProcessKeyManager()->SignData("", pem).error().message(), kErrDecryptPEM);

  SetProcessKeyManager(Manager());
  EXPECT_TRUE(ProcessKeyManager()->SignData("", pem).ok());
  SetProcessKeyManager(nullptr);

  config::Config cfg;
  cfg.KeyManager.Password.bytes = kPassphrase;
  config::SetForTesting(cfg);
  EXPECT_TRUE(ProcessKeyManager()->SignData("", pem).ok());
  config::ResetForTesting();
}

}  // namespace
}  // namespace tarvex::net::cryptomgr
