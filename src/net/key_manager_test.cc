// The key manager with keys made at test time. The encrypted PEM texts are written by OpenSSL's
// own legacy PEM writer, so the decryption is checked against an independent implementation, and
// signatures are verified with OpenSSL against the key's public half.

#include "net/key_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fsutil/test_support.h"
#include "testing/agent_key.h"
#include "testing/fixed_keys.h"

namespace tarvex::net::cryptomgr {
namespace {

using ::testing::HasSubstr;
using testing::OpenSslDecrypts;
using testing::Pem;
using testing::Pkcs8Der;
using ::testing::StartsWith;
using testing::Verifies;

constexpr char kPassphrase[] = "0123456789abcdef";  // 16 bytes, as the installation supplies

class KeyManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = testing::GenerateKey("RSA").release();
    ec_ = testing::GenerateKey("EC").release();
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

// A key written once by the openssl tool, not by the helpers above: the passphrase derivation,
// the decryption and its padding check meet an independent writer's bytes, and the signature is
// the one that tool made.
TEST(KeyManagerFixedKeyTest, TheAgentKeySignsToTheKnownBytes) {
  Config c;
  c.Password.bytes = std::string(testing::kFixedAgentKeyPassphrase);
  auto sig = GetRSA(c)->SignData("abc", testing::kFixedAgentKeyPem);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(*sig, testing::kFixedRsaSignatureOfAbc);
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

// An installation without the passphrase, or with one of the wrong length, signs nothing: the
// log says so once at start-up, and a wrong length is refused before the key is tried.
TEST_F(KeyManagerTest, PassphrasesThatCannotSignAreReported) {
  struct Case {
    std::string passphrase;
    std::string logged;  // empty: nothing
  };
  const Case cases[] = {
      {kPassphrase, ""},
      {"", "WARN   No key manager passphrase is configured"},
      {"0123456789abcde", "ERROR  TXKeyManagerError The key manager passphrase"},
      {"0123456789abcdef0", "is 17 bytes long, not 16"},
  };
  for (const Case& c : cases) {
    fsutil::testsupport::TempDir dir;
    fsutil::testsupport::LogCapture log(dir);
    Config cfg;
    cfg.Password.bytes = c.passphrase;
    ReportPassphrase("txn", cfg);
    std::string text = log.Text();
    if (c.logged.empty()) {
      EXPECT_EQ(text, "") << c.passphrase;
    } else {
      EXPECT_THAT(text, HasSubstr(c.logged)) << c.passphrase;
      if (!c.passphrase.empty()) {
        EXPECT_EQ(text.find(c.passphrase), std::string::npos);
      }
    }
    if (c.passphrase.size() > 0 && c.passphrase.size() != kPassphraseLength) {
      // Even a key encrypted under exactly this passphrase is not tried with it.
      auto sig = GetRSA(cfg)->SignData("", KeyPem(c.passphrase));
      ASSERT_FALSE(sig.ok());
      EXPECT_EQ(sig.error().message(), kErrPassphraseLength);
    }
  }
}

}  // namespace
}  // namespace tarvex::net::cryptomgr
