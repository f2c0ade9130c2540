/*
 * Computes digests, decrypts AES-256-CBC and signs with RSA through OpenSSL's EVP interface. A
 * Digest goes from New through its Updates to one Finish; a failing Update only sets a flag, which
 * Finish turns into the error. FromPkcs8 settles the key's type, so SignSha256 can go straight to
 * signing. OpenSSL objects sit in unique_ptrs with matching deleters, so early error returns free
 * them too.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "platform/crypto.h"
#include "platform/crypto_backend.h"

namespace tarvex::platform::crypto {

namespace {

// The library's reason for its latest failure, and a clean error queue for the next caller.
std::string opensslReason(const char* fallback) {
  // Takes the newest entry; clearing the queue then drops older ones as well. The reason text is a
  // static string, so it outlives the clearing. OpenSSL may know no text for a code, hence the
  // fallback.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

// Digests fetched once: an implicit fetch on every use costs a provider look-up each time.
const EVP_MD* fetched(DigestKind kind) {
  struct Holder {
    EVP_MD* md;
    explicit Holder(const char* name) : md(EVP_MD_fetch(nullptr, name, nullptr)) {}
    ~Holder() { EVP_MD_free(md); }
  };
  // Each static is set up on the first request for its kind, and the language makes that
  // thread-safe. A failed fetch leaves a null that is kept for the life of the process, so New
  // keeps failing for that kind.
  switch (kind) {
    case DigestKind::kMD5: {
      static Holder h("MD5");
      return h.md;
    }
    case DigestKind::kSHA1: {
      static Holder h("SHA1");
      return h.md;
    }
    case DigestKind::kSHA256: {
      static Holder h("SHA256");
      return h.md;
    }
  }
  return nullptr;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

}  // namespace

void Wipe(void* data, std::size_t size) {
  // An empty SecretBytes may pass a null pointer here, so size 0 does nothing.
  if (size != 0) OPENSSL_cleanse(data, size);
}

struct Digest::State {
  DigestKind kind;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
  bool failed = false;
};

Digest::Digest(std::unique_ptr<State> state) : state_(std::move(state)) {}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

Result<Digest> Digest::New(DigestKind kind) {
  auto state = std::make_unique<State>();
  state->kind = kind;
  state->ctx.reset(EVP_MD_CTX_new());
  const EVP_MD* md = fetched(kind);
  if (md == nullptr || !state->ctx || EVP_DigestInit_ex2(state->ctx.get(), md, nullptr) != 1) {
    ERR_clear_error();
    return Error(Format("digest %s is not available", DigestName(kind)));
  }
  return Digest(std::move(state));
}

void Digest::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) state_->failed = true;
}

void Digest::Update(std::span<const unsigned char> data) {
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) state_->failed = true;
}

Result<std::string> Digest::Finish() {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (state_->failed ||
      EVP_DigestFinal_ex(state_->ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) !=
          1) {
    ERR_clear_error();
    return Error(Format("digest %s failed", DigestName(state_->kind)));
  }
  // The string started at the longest size OpenSSL can produce; len is the real one, 32 for
  // SHA-256.
  out.resize(len);
  return out;
}

Result<SecretBytes> DecryptAes256CbcBlocks(std::span<const unsigned char> key,
                                           std::span<const unsigned char> iv,
                                           std::span<const unsigned char> ciphertext) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  SecretBytes plain(ciphertext.size());
  int n = 0;
  int tail = 0;
  // The steps run in order and stop at the first failure. With padding switched off the final step
  // strips nothing, so 48 bytes in give 48 bytes out and plain already has its final size. On
  // failure its destructor wipes whatever was decrypted.
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ciphertext.data(),
                              static_cast<int>(ciphertext.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) == 1;
  if (!ok) return Error("crypto/aes: decryption failed: " + opensslReason("unknown"));
  return plain;
}

struct RsaPrivateKey::State {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

RsaPrivateKey::RsaPrivateKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey::~RsaPrivateKey() = default;

Result<RsaPrivateKey> RsaPrivateKey::FromPkcs8(std::span<const unsigned char> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    return Error("x509: failed to parse PKCS#8 private key: " + opensslReason("malformed key"));
  }
  // The parser moves p just past the structure it read, so any other position means bytes are left
  // over. Padding that DecryptAes256Cbc leaves in place would end up here, so it must be removed
  // before the key is parsed.
  if (p != der.data() + der.size()) return Error("x509: trailing data after PKCS#8 private key");
  auto state = std::make_unique<State>();
  // This builds a separate key object; info is still ours and is freed on return.
  state->key.reset(EVP_PKCS82PKEY(info.get()));
  if (!state->key) {
    return Error("x509: failed to parse PKCS#8 private key: " + opensslReason("malformed key"));
  }
  if (EVP_PKEY_get_base_id(state->key.get()) != EVP_PKEY_RSA) return Error(kErrNotRsaKey);
  return RsaPrivateKey(std::move(state));
}

Result<std::string> RsaPrivateKey::SignSha256(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Set by EVP_DigestSignInit and owned by ctx, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t size = 0;
  // The last call in this chain has no output buffer and only asks for the signature's length: 256
  // for a 2048-bit key. The signing itself is the second EVP_DigestSign below.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, state_->key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, in, data.size()) != 1) {
    return Error("crypto/rsa: signing failed: " + opensslReason("malformed key"));
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, in,
                     data.size()) != 1) {
    return Error("crypto/rsa: signing failed: " + opensslReason("malformed key"));
  }
  // On input size was the room available, on output it is the length written, so the string is cut
  // to that.
  signature.resize(size);
  return signature;
}

}  // namespace tarvex::platform::crypto
