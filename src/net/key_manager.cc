/*
 * Turns an encrypted PEM private key and a passphrase into an RSA signature over caller data. On
 * each signing call the text passes through a chain of private helpers: the PEM block is split
 * into headers and body, the AES key is derived from the passphrase and vector, the body is
 * decrypted and unpadded, and the result is parsed as PKCS#8. Any helper that fails ends the call,
 * and nothing parsed is kept for the next one. The only shared state is a process-wide manager
 * pointer guarded by a mutex; with none installed, a fresh manager is built from the current
 * configuration.
 */
#include "net/key_manager.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/format.h"
#include "log/log.h"
#include "platform/crypto.h"

namespace tarvex::net::cryptomgr {

namespace {

namespace crypto = platform::crypto;

struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the decoded bytes
  // Views the text given to decodePem rather than owning a copy, so it is valid only while that
  // text lives.
  std::string_view rest;
};

// Cuts the first line off `text` and advances it past the newline. "a\r\nb" yields "a" and leaves
// "b"; a last line without a newline leaves `text` empty, which is what ends the callers' loops.
std::string_view nextLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The first PEM block of `text` (RFC 7468 framing with the legacy "Name: value" headers), and
// what follows its end line. Nothing when there is no complete block.
std::optional<PemBlock> decodePem(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  size_t at = 0;
  while (true) {
    at = text.find(kBegin, at);
    if (at == std::string_view::npos) return std::nullopt;
    // The marker counts only at the start of a line; one found mid-line is stepped over and the
    // search goes on.
    if (at == 0 || text[at - 1] == '\n') break;
    at += kBegin.size();
  }
  std::string_view rest = text.substr(at);
  std::string_view beginLine = TrimSpace(nextLine(rest));
  // The size test keeps the begin and end dashes from overlapping, so the length subtraction for
  // the type cannot wrap below zero.
  if (!beginLine.ends_with(kDashes) || beginLine.size() < kBegin.size() + kDashes.size()) {
    return std::nullopt;
  }
  PemBlock block;
  block.type = std::string(
      beginLine.substr(kBegin.size(), beginLine.size() - kBegin.size() - kDashes.size()));
  // Headers run up to the first blank line, when the first line holds a colon.
  std::string_view probe = rest;
  // Peeks through a copy, leaving `rest` at the same line. A colon is not in the Base64 alphabet,
  // so it tells a header from the body.
  if (nextLine(probe).find(':') != std::string_view::npos) {
    while (!rest.empty()) {
      std::string_view line = nextLine(rest);
      if (TrimSpace(line).empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      block.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                 std::string(TrimSpace(line.substr(colon + 1))));
    }
  }
  std::string base64;
  // The end line must carry the same type as the begin line.
  std::string endLine = std::string(kEnd) + block.type + std::string(kDashes);
  bool ended = false;
  while (!rest.empty()) {
    std::string_view line = TrimSpace(nextLine(rest));
    if (line == endLine) {
      ended = true;
      break;
    }
    base64.append(line);
  }
  if (!ended) return std::nullopt;
  auto body = Base64Decode(base64);
  if (!body.ok()) return std::nullopt;
  block.body = std::move(*body);
  block.rest = rest;
  return block;
}

// The match is exact and case-sensitive; of duplicate headers the first wins.
std::optional<std::string> header(const PemBlock& b, std::string_view name) {
  for (const auto& [k, v] : b.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Two digits make one byte, high half first: "1f" gives 1 * 16 + 15 = 31. An odd length or a
// non-hex character refuses the whole string, while an empty string gives an empty vector, which
// decrypt's size test then turns away.
std::optional<std::vector<unsigned char>> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

// The AES-256 key the legacy PEM writer derives from a passphrase: MD5 digests chained over the
// passphrase and the salt (the first 8 bytes of the vector), one round each, until 32 bytes.
Result<crypto::SecretBytes> deriveKey(const std::string& passphrase,
                                      std::span<const unsigned char> salt) {
  crypto::SecretBytes key(crypto::kAes256KeySize);
  std::size_t filled = 0;
  while (filled < key.size()) {
    auto md5 = crypto::Digest::New(crypto::DigestKind::kMD5);
    if (!md5.ok()) return md5.error();
    // From the second round on, the previous digest is read back from the key itself. For 32
    // bytes, round one fills bytes 0 to 15 from passphrase and salt, and round two hashes those 16
    // bytes, the passphrase and the salt to fill 16 to 31. The order of the updates determines the
    // key.
    if (filled > 0) md5->Update(std::span<const unsigned char>(key.data() + filled - 16, 16));
    md5->Update(passphrase);
    md5->Update(salt);
    auto round = md5->Finish();
    if (!round.ok()) return round.error();
    std::size_t n = std::min(round->size(), key.size() - filled);
    std::copy_n(round->data(), n, key.data() + filled);
    filled += n;
    // The digest is key material, so its temporary copy is cleared once copied.
    crypto::Wipe(round->data(), round->size());
  }
  return key;
}

// The block's content decrypted under `passphrase`, its padding removed. Nothing for an
// unencrypted block, another cipher, a malformed vector or a wrong passphrase (the padding does
// not check out).
std::optional<crypto::SecretBytes> decrypt(const PemBlock& block, const std::string& passphrase) {
  auto procType = header(block, "Proc-Type");
  auto dekInfo = header(block, "DEK-Info");
  if (!procType || *procType != "4,ENCRYPTED" || !dekInfo) return std::nullopt;
  size_t comma = dekInfo->find(',');
  if (comma == std::string::npos || dekInfo->substr(0, comma) != "AES-256-CBC") {
    return std::nullopt;
  }
  auto iv = fromHex(std::string_view(*dekInfo).substr(comma + 1));
  // Guarantees the 8 bytes that `first(8)` takes as salt below.
  if (!iv || iv->size() != crypto::kAesBlockSize) return std::nullopt;
  // CBC works on whole blocks. Refusing an empty body also protects the read of the last plaintext
  // byte.
  if (block.body.empty() || block.body.size() % crypto::kAesBlockSize != 0) return std::nullopt;

  auto key = deriveKey(passphrase, std::span<const unsigned char>(*iv).first(8));
  if (!key.ok()) return std::nullopt;
  auto plain = crypto::DecryptAes256Cbc(
      key->bytes(), *iv,
      std::span(reinterpret_cast<const unsigned char*>(block.body.data()), block.body.size()));
  if (!plain.ok()) return std::nullopt;
  // PKCS#7 padding: 1 to 16 bytes, each holding the count.
  const unsigned char pad = plain->data()[plain->size() - 1];
  if (pad == 0 || pad > crypto::kAesBlockSize) return std::nullopt;
  // With 32 bytes ending in 5, bytes 27 to 31 must all be 5, and 27 bytes remain. The count cannot
  // exceed the size, since there is at least one full block.
  for (size_t i = plain->size() - pad; i < plain->size(); ++i) {
    if (plain->data()[i] != pad) return std::nullopt;
  }
  plain->Shrink(plain->size() - pad);
  return std::move(*plain);
}

Result<crypto::RsaPrivateKey> decodePrivateKey(std::string_view pem,
                                               const std::string& passphrase) {
  auto block = decodePem(pem);
  // Text after the end line, such as a second block, is refused; only blank space may follow.
  if (!block || block->type != "RSA PRIVATE KEY" || !TrimSpace(block->rest).empty()) {
    return Error(kErrDecodePEM);
  }
  auto der = decrypt(*block, passphrase);
  if (!der) return Error(kErrDecryptPEM);
  auto key = crypto::RsaPrivateKey::FromPkcs8(der->bytes());
  // A well-formed key of another kind is reported as a PEM decoding failure; other parser errors
  // pass through unchanged.
  if (!key.ok() && key.error().Is(crypto::kErrNotRsaKey)) return Error(kErrDecodePEM);
  return key;
}

class rsaManager final : public CryptoMgr {
 public:
  explicit rsaManager(Config cfg) : cfg_(std::move(cfg)) {}
  // The manager holds its own copy of the passphrase and overwrites it before the string's memory
  // is released.
  ~rsaManager() override { crypto::Wipe(cfg_.Password.bytes.data(), cfg_.Password.bytes.size()); }

  Result<std::string> SignData(std::string_view data,
                               std::string_view privateKeyPem) const override {
    const std::string& passphrase = cfg_.Password.bytes;
    // Checked before the PEM is looked at, so a wrong length is reported even when the key text is
    // bad too. An empty passphrase goes on to decoding.
    if (!passphrase.empty() && passphrase.size() != kPassphraseLength) {
      return Error(kErrPassphraseLength);
    }
    auto key = decodePrivateKey(privateKeyPem, passphrase);
    if (!key.ok()) return key.error();
    auto signature = key->SignSha256(data);
    if (!signature.ok()) return signature.error();
    return Base64Encode(*signature);
  }

 private:
  Config cfg_;
};

// A function-local static is built on first use, thread-safely, so callers need not depend on
// initialisation order between source files.
std::mutex& slotMutex() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to the shared pointer itself, so hold slotMutex for as long as it is read or
// assigned.
std::shared_ptr<const CryptoMgr>& slot() {
  static std::shared_ptr<const CryptoMgr> manager;
  return manager;
}

}  // namespace

// Only the length is examined and logged, not the passphrase.
void ReportPassphrase(const std::string& transactionID, const Config& config) {
  const std::size_t size = config.Password.bytes.size();
  if (size == 0) {
    log::Get().Warn(transactionID,
                    "No key manager passphrase is configured (KeyManager.Password): requests "
                    "go without the agent's signature");
  } else if (size != kPassphraseLength) {
    log::Get().Error(transactionID, "TXKeyManagerError",
                     "The key manager passphrase (KeyManager.Password) is %d bytes long, not %d: "
                     "requests go without the agent's signature",
                     static_cast<int>(size), static_cast<int>(kPassphraseLength));
  }
}

std::unique_ptr<CryptoMgr> GetRSA(const Config& config) {
  return std::make_unique<rsaManager>(config);
}

std::shared_ptr<const CryptoMgr> ProcessKeyManager() {
  {
    // The lock covers just the lookup and the copy of the pointer; the configuration is read after
    // its release. The returned copy keeps a manager alive even if another is installed meanwhile.
    std::lock_guard lock(slotMutex());
    if (slot()) return slot();
  }
  return GetRSA(config::Current().KeyManager);
}

void SetProcessKeyManager(std::shared_ptr<const CryptoMgr> manager) {
  std::lock_guard lock(slotMutex());
  // If the slot held the last reference, the old manager is destroyed here under the lock, so its
  // destructor must not call back into these functions.
  slot() = std::move(manager);
}

}  // namespace tarvex::net::cryptomgr
