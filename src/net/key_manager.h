#pragma once

// The key manager: signs request payloads with the agent's RSA private key. The key arrives as
// PEM text holding one "RSA PRIVATE KEY" block whose content is a PKCS#8 key encrypted the legacy
// OpenSSL way (Proc-Type 4,ENCRYPTED; DEK-Info AES-256-CBC with its initialisation vector; the
// AES key derived from the passphrase by EVP_BytesToKey with MD5, one round, the first 8 bytes of
// the vector as salt). Neither the key, its decrypted content nor the passphrase appears in any
// error or log line; decrypted material is wiped after use.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tarvex::net::cryptomgr {

// The passphrase settings (the program configuration's "KeyManager").
using Config = config::KeyManagerConfig;

inline constexpr char kErrDecodePEM[] = "failed to decode PEM block containing private key";
inline constexpr char kErrDecryptPEM[] = "failed to decrypt PEM block containing private key";

class CryptoMgr {
 public:
  virtual ~CryptoMgr() = default;
  // The standard Base64 (with padding) of the RSA PKCS#1 v1.5 signature over the SHA-256 digest
  // of `data`. Fails with kErrDecodePEM when the text is not exactly one RSA private key block
  // (trailing blank space aside) or the key inside is not an RSA key, with kErrDecryptPEM when
  // the block is not encrypted or does not decrypt under the passphrase, and with the parser's
  // error when the decrypted content is not a PKCS#8 key. Keeps nothing between calls; any
  // thread may sign at once.
  virtual Result<std::string> SignData(std::string_view data,
                                       std::string_view privateKeyPem) const = 0;
};

// The length the agent's passphrase has. A passphrase of another length (empty aside) is refused
// by SignData with kErrPassphraseLength instead of being tried on the key.
inline constexpr std::size_t kPassphraseLength = 16;
inline constexpr char kErrPassphraseLength[] = "the key manager's passphrase is not 16 bytes long";

// Says in the log, once at start-up, why requests will go unsigned: a WARN line when no
// passphrase is configured (every signature then fails and the header goes empty), an ERROR line
// with the code "TXKeyManagerError" when its length is wrong. Silent when the passphrase can work.
void ReportPassphrase(const std::string& transactionID, const Config& config);

// A manager bound to (a copy of) `config`.
std::unique_ptr<CryptoMgr> GetRSA(const Config& config);

// The process-wide manager: the one installed at start-up with SetProcessKeyManager, else one
// bound to the loaded configuration's KeyManager settings as they are now.
std::shared_ptr<const CryptoMgr> ProcessKeyManager();
// Installs `manager` for the rest of the run; null goes back to the configuration's.
void SetProcessKeyManager(std::shared_ptr<const CryptoMgr> manager);

}  // namespace tarvex::net::cryptomgr
