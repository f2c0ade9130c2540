#include "net/key_manager.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/format.h"
#include "log/log.h"

namespace tarvex::net::cryptomgr {

namespace {

// Bytes that are wiped when they go away: decrypted key material and derived keys.
class SecretBytes {
 public:
  explicit SecretBytes(size_t n) : bytes_(n) {}
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  unsigned char* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  void resize(size_t n) {
    // Shrinking only: a reallocation would leave an unwiped copy behind.
    if (n < bytes_.size()) {
      OPENSSL_cleanse(bytes_.data() + n, bytes_.size() - n);
      bytes_.resize(n);
    }
  }

 private:
  std::vector<unsigned char> bytes_;
};

struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the decoded bytes
  std::string_view rest;
};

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
    if (at == 0 || text[at - 1] == '\n') break;
    at += kBegin.size();
  }
  std::string_view rest = text.substr(at);
  std::string_view beginLine = TrimSpace(nextLine(rest));
  if (!beginLine.ends_with(kDashes) || beginLine.size() < kBegin.size() + kDashes.size()) {
    return std::nullopt;
  }
  PemBlock block;
  block.type = std::string(
      beginLine.substr(kBegin.size(), beginLine.size() - kBegin.size() - kDashes.size()));
  // Headers run up to the first blank line, when the first line holds a colon.
  std::string_view probe = rest;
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

std::optional<std::string> header(const PemBlock& b, std::string_view name) {
  for (const auto& [k, v] : b.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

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

// Decrypts the block's content under `passphrase` into `plain` (at least one cipher block longer
// than the content), shrunk to the plain text. False for an unencrypted block, another cipher, a
// malformed vector or a wrong passphrase (the padding does not check out).
bool decrypt(const PemBlock& block, const std::string& passphrase, SecretBytes& plain) {
  auto procType = header(block, "Proc-Type");
  auto dekInfo = header(block, "DEK-Info");
  if (!procType || *procType != "4,ENCRYPTED" || !dekInfo) return false;
  size_t comma = dekInfo->find(',');
  if (comma == std::string::npos || dekInfo->substr(0, comma) != "AES-256-CBC") return false;
  auto iv = fromHex(std::string_view(*dekInfo).substr(comma + 1));
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  if (!iv || iv->size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher))) return false;
  const size_t blockSize = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  if (block.body.empty() || block.body.size() % blockSize != 0) return false;

  SecretBytes key(static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)));
  if (EVP_BytesToKey(cipher, EVP_md5(), iv->data(),
                     reinterpret_cast<const unsigned char*>(passphrase.data()),
                     static_cast<int>(passphrase.size()), 1, key.data(), nullptr) <= 0) {
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (plain.size() < block.body.size() + blockSize) return false;
  unsigned char* out = plain.data();
  int n = 0, tail = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv->data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &n,
                              reinterpret_cast<const unsigned char*>(block.body.data()),
                              static_cast<int>(block.body.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) == 1;
  ERR_clear_error();
  if (!ok) return false;
  plain.resize(static_cast<size_t>(n + tail));
  return true;
}

std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "malformed key";
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Result<Pkey> decodePrivateKey(std::string_view pem, const std::string& passphrase) {
  auto block = decodePem(pem);
  if (!block || block->type != "RSA PRIVATE KEY" || !TrimSpace(block->rest).empty()) {
    return Error(kErrDecodePEM);
  }
  SecretBytes der(block->body.size() + EVP_MAX_BLOCK_LENGTH);
  if (!decrypt(*block, passphrase, der)) return Error(kErrDecryptPEM);
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())),
      PKCS8_PRIV_KEY_INFO_free);
  if (!info) return Error("x509: failed to parse PKCS#8 private key: " + opensslReason());
  if (p != der.data() + der.size()) return Error("x509: trailing data after PKCS#8 private key");
  Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return Error("x509: failed to parse PKCS#8 private key: " + opensslReason());
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error(kErrDecodePEM);
  return key;
}

class rsaManager final : public CryptoMgr {
 public:
  explicit rsaManager(Config cfg) : cfg_(std::move(cfg)) {}
  ~rsaManager() override {
    OPENSSL_cleanse(cfg_.Password.bytes.data(), cfg_.Password.bytes.size());
  }

  Result<std::string> SignData(std::string_view data,
                               std::string_view privateKeyPem) const override {
    const std::string& passphrase = cfg_.Password.bytes;
    if (!passphrase.empty() && passphrase.size() != kPassphraseLength) {
      return Error(kErrPassphraseLength);
    }
    auto key = decodePrivateKey(privateKeyPem, passphrase);
    if (!key.ok()) return key.error();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    size_t size = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key->get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_DigestSign(ctx.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
      return Error("crypto/rsa: signing failed: " + opensslReason());
    }
    std::string signature(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
      return Error("crypto/rsa: signing failed: " + opensslReason());
    }
    signature.resize(size);
    return Base64Encode(signature);
  }

 private:
  Config cfg_;
};

std::mutex& slotMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const CryptoMgr>& slot() {
  static std::shared_ptr<const CryptoMgr> manager;
  return manager;
}

}  // namespace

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
    std::lock_guard lock(slotMutex());
    if (slot()) return slot();
  }
  return GetRSA(config::Current().KeyManager);
}

void SetProcessKeyManager(std::shared_ptr<const CryptoMgr> manager) {
  std::lock_guard lock(slotMutex());
  slot() = std::move(manager);
}

}  // namespace tarvex::net::cryptomgr
