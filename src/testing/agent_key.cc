/*
 * Makes test keys with OpenSSL, writes them as PEM text, and checks PEM decryption and signatures.
 * A key goes from GenerateKey through Pkcs8Der into Pem, steps that AgentKeyPem chains with a
 * fixed label and cipher; OpenSslDecrypts reads such a block back, and Verifies checks signatures
 * against the key. The functions share no state, and a failed PEM write gives an empty string.
 */
#include "testing/agent_key.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/base64.h"

namespace tarvex::testing {

namespace {

// Serialises a text as it is, so the PEM writer can encrypt arbitrary bytes.
int rawBytes(const void* x, unsigned char** out) {
  const auto* s = static_cast<const std::string*>(x);
  // The writer calls this twice: with null to learn the length, then with a buffer to fill, whose
  // pointer must end up past the bytes written.
  if (out != nullptr) {
    std::memcpy(*out, s->data(), s->size());
    *out += s->size();
  }
  return static_cast<int>(s->size());
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

}  // namespace

PkeyPtr GenerateKey(const std::string& kind) {
  return PkeyPtr(kind == "EC" ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048), EVP_PKEY_free);
}

std::string Pkcs8Der(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key), PKCS8_PRIV_KEY_INFO_free);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  // The null `der` made OpenSSL allocate the buffer, so the bytes are copied out by length before
  // it is freed.
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string Pem(const std::string& content, const char* label, const EVP_CIPHER* cipher,
                const std::string& passphrase) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  auto* pass = reinterpret_cast<const unsigned char*>(passphrase.data());
  if (PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void*>(&rawBytes), label, bio.get(), &content,
                         cipher, pass, static_cast<int>(passphrase.size()), nullptr,
                         nullptr) != 1) {
    return "";
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string AgentKeyPem(EVP_PKEY* key, const std::string& passphrase) {
  return Pem(Pkcs8Der(key), "RSA PRIVATE KEY", EVP_aes_256_cbc(), passphrase);
}

bool OpenSslDecrypts(const std::string& pem, const std::string& passphrase) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return false;
  EVP_CIPHER_INFO info;
  // The header must be parsed first, since it names the cipher and IV that the decryption uses. A
  // block without encryption headers also gives true.
  bool ok = PEM_get_EVP_CIPHER_INFO(header, &info) == 1 &&
            PEM_do_header(&info, data, &len, nullptr, const_cast<char*>(passphrase.c_str())) == 1;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return ok;
}

bool Verifies(EVP_PKEY* key, const std::string& data, const std::string& signatureBase64) {
  auto signature = Base64Decode(signatureBase64);
  if (!signature.ok()) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // `pctx` belongs to `ctx` and exists only after the init call, hence the order. Comparing with 1
  // matters because OpenSSL reports errors as negative values; an EC key fails at the padding
  // step.
  return EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                          signature->size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

}  // namespace tarvex::testing
