#pragma once

// The cryptography the program does, on the platform's own library: file digests, and the
// pieces of signing with the agent's key (the AES-256-CBC decryption of the key, reading it from
// its PKCS#8 form, RSA signatures). Results are the same bytes on every platform; error texts
// keep the same start ("x509: ...", "crypto/rsa: ...") and differ only in the library's reason.
// An object is used by one thread at a time; separate objects may be used at once.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvex::platform::crypto {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not leave out.
void Wipe(void* data, std::size_t size);

// Bytes that are wiped when they go away: decrypted key material and derived keys. Move-only, so
// no unwiped copy is left behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      Wipe(bytes_.data(), bytes_.size());
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(bytes_.data(), bytes_.size()); }

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const unsigned char> bytes() const { return bytes_; }
  // Shrinking only: growing would reallocate and leave an unwiped copy behind.
  void Shrink(std::size_t size) {
    if (size < bytes_.size()) {
      Wipe(bytes_.data() + size, bytes_.size() - size);
      bytes_.resize(size);
    }
  }

 private:
  std::vector<unsigned char> bytes_;
};

enum class DigestKind { kMD5, kSHA1, kSHA256 };

// "MD5", "SHA1" or "SHA256".
std::string_view DigestName(DigestKind kind);

// A digest computed over data given in pieces of any size.
class Digest {
 public:
  // Fails with "digest <name> is not available" when the library does not offer it.
  static Result<Digest> New(DigestKind kind);

  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void Update(std::string_view data);
  void Update(std::span<const unsigned char> data);
  // The raw digest of everything given (16, 20 or 32 bytes). The object is spent afterwards:
  // a second call or a later Update is not allowed. Fails with "digest <name> failed" when the
  // library reported a failure on the way.
  Result<std::string> Finish();

 private:
  struct State;
  explicit Digest(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAesBlockSize = 16;

// Decrypts `ciphertext` (a whole, non-zero number of blocks) with AES-256 in CBC mode. No padding
// is removed: the caller checks the padding its format uses. Fails with "crypto/aes: ..." for a
// key, vector or text of the wrong size, or when the library fails.
Result<SecretBytes> DecryptAes256Cbc(std::span<const unsigned char> key,
                                     std::span<const unsigned char> iv,
                                     std::span<const unsigned char> ciphertext);

// A well-formed PKCS#8 key of another algorithm than RSA.
inline constexpr char kErrNotRsaKey[] = "x509: PKCS#8 key is not an RSA key";

// An RSA private key held by the library. Move-only; the key material is the library's and is
// released (and wiped by it) when the object goes away.
class RsaPrivateKey {
 public:
  // Reads an unencrypted PKCS#8 PrivateKeyInfo (DER) that fills `der` exactly. Fails with
  // "x509: failed to parse PKCS#8 private key: <reason>" when it is not one (or its RSA key is
  // malformed), "x509: trailing data after PKCS#8 private key" when bytes follow it, and
  // kErrNotRsaKey when it holds a key of another algorithm.
  static Result<RsaPrivateKey> FromPkcs8(std::span<const unsigned char> der);

  RsaPrivateKey(RsaPrivateKey&&) noexcept;
  RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept;
  ~RsaPrivateKey();

  // The RSASSA-PKCS1-v1_5 signature over the SHA-256 digest of `data`, as many bytes as the
  // modulus. Fails with "crypto/rsa: signing failed: <reason>". Deterministic: the same key and
  // data give the same bytes.
  Result<std::string> SignSha256(std::string_view data) const;

 private:
  struct State;
  explicit RsaPrivateKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarvex::platform::crypto
