#pragma once

// What each crypto backend provides beyond crypto.h; the checks every backend would repeat are
// made once in crypto.cc before these are called.

#include <span>

#include "platform/crypto.h"

namespace tarvex::platform::crypto {

// DecryptAes256Cbc once the sizes are known to be right: a 32-byte key, a 16-byte vector and a
// whole, non-zero number of blocks.
Result<SecretBytes> DecryptAes256CbcBlocks(std::span<const unsigned char> key,
                                           std::span<const unsigned char> iv,
                                           std::span<const unsigned char> ciphertext);

}  // namespace tarvex::platform::crypto
