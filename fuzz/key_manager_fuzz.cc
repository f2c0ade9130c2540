// Feeds arbitrary text to the key manager as the agent's private key PEM, twice: once as it is,
// and once as the content of a block that is framed and encrypted correctly under the manager's
// passphrase (so the reader gets past the decryption and meets arbitrary key bytes). Whatever
// the key text holds, signing ends in a signature or in one of the manager's own errors, and no
// error repeats the passphrase; a block that was encrypted correctly always decrypts.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "net/key_manager.h"

namespace {

using namespace tarvex::net::cryptomgr;

constexpr std::string_view kPassphrase = "0123456789abcdef";
constexpr unsigned char kIV[16] = {0x13, 0x57, 0x9b, 0xdf, 0x02, 0x46, 0x8a, 0xce,
                                   0xf1, 0xe2, 0xd3, 0xc4, 0xb5, 0xa6, 0x97, 0x88};

const CryptoMgr& manager() {
  static const std::unique_ptr<CryptoMgr> m = [] {
    Config c;
    c.Password.bytes = std::string(kPassphrase);
    return GetRSA(c);
  }();
  return *m;
}

// `content` encrypted the legacy OpenSSL way under the passphrase, in an "RSA PRIVATE KEY" block.
std::string sealed(std::string_view content) {
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  unsigned char key[32];
  EVP_BytesToKey(cipher, EVP_md5(), kIV, reinterpret_cast<const unsigned char*>(kPassphrase.data()),
                 static_cast<int>(kPassphrase.size()), 1, key, nullptr);
  std::string out(content.size() + 16, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, kIV) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(content.data()),
                        static_cast<int>(content.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &tail) != 1) {
    __builtin_trap();
  }
  out.resize(static_cast<std::size_t>(n + tail));
  std::string body = tarvex::Base64Encode(out);
  std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,"
      "13579BDF02468ACEF1E2D3C4B5A69788\n\n";
  for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END RSA PRIVATE KEY-----\n";
}

void check(std::string_view pem, bool wellSealed) {
  tarvex::Result<std::string> signature = manager().SignData("", pem);
  if (signature.ok()) {
    tarvex::Result<std::string> raw = tarvex::Base64Decode(*signature);
    if (!raw.ok() || raw->empty()) __builtin_trap();
    return;
  }
  const std::string& message = signature.error().message();
  if (message.find(kPassphrase) != std::string::npos) __builtin_trap();
  if (message == kErrDecryptPEM) {
    if (wellSealed) __builtin_trap();
    return;
  }
  if (message != kErrDecodePEM && !message.starts_with("x509: ") &&
      !message.starts_with("crypto/rsa: ")) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, false);
  check(sealed(input), true);
  return 0;
}
