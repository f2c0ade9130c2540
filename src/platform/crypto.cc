/*
 * Names digests and checks the sizes of AES input before handing it to the backend's
 * DecryptAes256CbcBlocks, which relies on them.
 */
#include "platform/crypto.h"

#include "platform/crypto_backend.h"

namespace tarvex::platform::crypto {

std::string_view DigestName(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMD5:
      return "MD5";
    case DigestKind::kSHA1:
      return "SHA1";
    case DigestKind::kSHA256:
      return "SHA256";
  }
  return "?";
}

Result<SecretBytes> DecryptAes256Cbc(std::span<const unsigned char> key,
                                     std::span<const unsigned char> iv,
                                     std::span<const unsigned char> ciphertext) {
  if (key.size() != kAes256KeySize) return Error("crypto/aes: invalid key size");
  if (iv.size() != kAesBlockSize) return Error("crypto/aes: invalid IV size");
  // Empty input needs its own test because 0 % 16 is 0; 32 bytes pass as two blocks, 33 leave 1
  // over and fail.
  if (ciphertext.empty() || ciphertext.size() % kAesBlockSize != 0) {
    return Error("crypto/aes: input not full blocks");
  }
  return DecryptAes256CbcBlocks(key, iv, ciphertext);
}

}  // namespace tarvex::platform::crypto
