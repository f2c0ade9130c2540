// CNG (BCrypt) for digests, AES and RSA; Crypt32 to read the RSA key's DER form.

#include <windows.h>
// windows.h first: the headers below rely on its types.
#include <bcrypt.h>
#include <wincrypt.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "platform/crypto.h"
#include "platform/crypto_backend.h"
#include "platform/os_error_win.h"
#include "platform/wide_win.h"

namespace tarvex::platform::crypto {

namespace {

bool failed(NTSTATUS status) { return status < 0; }

// The system's wording of a Win32 error code, without its closing full stop: it is quoted inside
// a longer message.
std::string win32Text(DWORD code) {
  std::string text = WindowsErrorText(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// CNG reports NTSTATUS values; they read best as the Win32 error they map to.
std::string statusText(NTSTATUS status) {
  ULONG code = RtlNtStatusToDosError(status);
  if (code == ERROR_MR_MID_NOT_FOUND) {
    char text[32];
    std::snprintf(text, sizeof(text), "NTSTATUS 0x%08lx", static_cast<unsigned long>(status));
    return text;
  }
  return win32Text(code);
}

// The last Crypt32 failure's text; "malformed key" when the call left no code behind.
std::string lastErrorText() {
  DWORD code = GetLastError();
  return code != 0 ? win32Text(code) : std::string("malformed key");
}

// An algorithm provider opened once for the process and shared by every thread (CNG allows it).
class Provider {
 public:
  Provider(const wchar_t* algorithm, const wchar_t* chainingMode) {
    status_ = BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0);
    if (!failed(status_) && chainingMode != nullptr) {
      status_ = BCryptSetProperty(
          handle_, BCRYPT_CHAINING_MODE,
          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chainingMode)),
          static_cast<ULONG>((std::wcslen(chainingMode) + 1) * sizeof(wchar_t)), 0);
    }
  }
  ~Provider() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  BCRYPT_ALG_HANDLE get() const { return failed(status_) ? nullptr : handle_; }
  NTSTATUS status() const { return status_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
  NTSTATUS status_ = 0;
};

const Provider& digestProvider(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMD5: {
      static const Provider p(BCRYPT_MD5_ALGORITHM, nullptr);
      return p;
    }
    case DigestKind::kSHA1: {
      static const Provider p(BCRYPT_SHA1_ALGORITHM, nullptr);
      return p;
    }
    case DigestKind::kSHA256:
      break;
  }
  static const Provider p(BCRYPT_SHA256_ALGORITHM, nullptr);
  return p;
}

const Provider& aesCbcProvider() {
  static const Provider p(BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_CBC);
  return p;
}

const Provider& rsaProvider() {
  static const Provider p(BCRYPT_RSA_ALGORITHM, nullptr);
  return p;
}

struct HashDestroy {
  void operator()(BCRYPT_HASH_HANDLE h) const { BCryptDestroyHash(h); }
};
struct KeyDestroy {
  void operator()(BCRYPT_KEY_HANDLE h) const { BCryptDestroyKey(h); }
};
using HashHandle = std::unique_ptr<void, HashDestroy>;
using KeyHandle = std::unique_ptr<void, KeyDestroy>;

// What CryptDecodeObjectEx allocated; wiped before it is freed, as it holds key material.
class Decoded {
 public:
  Decoded() = default;
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  ~Decoded() {
    if (data_ != nullptr) {
      SecureZeroMemory(data_, size_);
      LocalFree(data_);
    }
  }
  // Decodes `der` as `structType`; false with the thread's last error set when it is not one.
  bool Decode(LPCSTR structType, const BYTE* der, DWORD size) {
    return CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, structType, der, size,
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &data_, &size_) != FALSE;
  }
  template <class T>
  const T* As() const {
    return static_cast<const T*>(data_);
  }
  DWORD size() const { return size_; }

 private:
  void* data_ = nullptr;
  DWORD size_ = 0;
};

// Reads DER elements one after the other. Crypt32 has a decoder for the whole PKCS#8 structure,
// but not every implementation of the API offers it, while the RSA key inside is decoded
// everywhere; the outer layer is three plain elements, read here.
class DerReader {
 public:
  explicit DerReader(std::span<const unsigned char> der) : rest_(der) {}

  // The content of the next element, which must carry `tag` (any tag when kAnyTag); the reason
  // when it does not.
  static constexpr int kAnyTag = -1;
  const char* Next(int tag, std::span<const unsigned char>& content) {
    if (rest_.size() < 2) return "unexpected end of data";
    if (tag != kAnyTag && rest_[0] != tag) return "wrong tag";
    std::size_t length = rest_[1];
    std::size_t header = 2;
    if (length & 0x80) {
      const std::size_t bytes = length & 0x7f;
      // Indefinite lengths (0x80) are BER, not DER.
      if (bytes == 0 || bytes > 4) return "bad length";
      if (rest_.size() < 2 + bytes) return "unexpected end of data";
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | rest_[2 + i];
      header += bytes;
    }
    if (rest_.size() - header < length) return "unexpected end of data";
    content = rest_.subspan(header, length);
    rest_ = rest_.subspan(header + length);
    return nullptr;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::span<const unsigned char> rest_;
};

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kOid = 0x06;
// 1.2.840.113549.1.1.1, rsaEncryption, as its DER content.
constexpr unsigned char kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

// The other key algorithms a PKCS#8 key is commonly written with (EC, RSA-PSS, DSA, both
// Diffie-Hellman forms, X25519, X448, Ed25519, Ed448): such a key is well formed but not RSA. Any
// other algorithm is not understood at all, as the POSIX side reads it.
bool isKnownKeyAlgorithm(std::span<const unsigned char> oid) {
  struct Oid {
    std::size_t size;
    unsigned char bytes[9];
  };
  static constexpr Oid kKnown[] = {
      {7, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01}},
      {9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a}},
      {7, {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01}},
      {9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01}},
      {7, {0x2a, 0x86, 0x48, 0xce, 0x3e, 0x02, 0x01}},
      {3, {0x2b, 0x65, 0x6e}},
      {3, {0x2b, 0x65, 0x6f}},
      {3, {0x2b, 0x65, 0x70}},
      {3, {0x2b, 0x65, 0x71}},
  };
  return std::any_of(std::begin(kKnown), std::end(kKnown), [&](const Oid& known) {
    return std::equal(oid.begin(), oid.end(), known.bytes, known.bytes + known.size);
  });
}

const char kErrParse[] = "x509: failed to parse PKCS#8 private key: ";

}  // namespace

void Wipe(void* data, std::size_t size) {
  if (size != 0) SecureZeroMemory(data, size);
}

struct Digest::State {
  DigestKind kind;
  HashHandle hash;
  ULONG length = 0;
  bool failed = false;
};

Digest::Digest(std::unique_ptr<State> state) : state_(std::move(state)) {}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

Result<Digest> Digest::New(DigestKind kind) {
  const Provider& provider = digestProvider(kind);
  auto state = std::make_unique<State>();
  state->kind = kind;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ULONG got = 0;
  if (provider.get() == nullptr ||
      failed(BCryptGetProperty(provider.get(), BCRYPT_HASH_LENGTH,
                               reinterpret_cast<PUCHAR>(&state->length), sizeof(state->length),
                               &got, 0)) ||
      failed(BCryptCreateHash(provider.get(), &hash, nullptr, 0, nullptr, 0, 0))) {
    return Error(Format("digest %s is not available", DigestName(kind)));
  }
  state->hash.reset(hash);
  return Digest(std::move(state));
}

void Digest::Update(std::string_view data) {
  Update(std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

void Digest::Update(std::span<const unsigned char> data) {
  // One call takes at most a ULONG's worth of bytes.
  while (!data.empty()) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 0x40000000));
    if (failed(BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(data.data()), n, 0))) {
      state_->failed = true;
    }
    data = data.subspan(n);
  }
}

Result<std::string> Digest::Finish() {
  std::string out(state_->length, '\0');
  if (state_->failed ||
      failed(BCryptFinishHash(state_->hash.get(), reinterpret_cast<PUCHAR>(out.data()),
                              state_->length, 0))) {
    return Error(Format("digest %s failed", DigestName(state_->kind)));
  }
  return out;
}

Result<SecretBytes> DecryptAes256CbcBlocks(std::span<const unsigned char> key,
                                           std::span<const unsigned char> iv,
                                           std::span<const unsigned char> ciphertext) {
  const Provider& provider = aesCbcProvider();
  if (provider.get() == nullptr) {
    return Error("crypto/aes: decryption failed: " + statusText(provider.status()));
  }
  BCRYPT_KEY_HANDLE raw = nullptr;
  NTSTATUS status =
      BCryptGenerateSymmetricKey(provider.get(), &raw, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                 static_cast<ULONG>(key.size()), 0);
  if (failed(status)) return Error("crypto/aes: decryption failed: " + statusText(status));
  KeyHandle handle(raw);
  // CNG writes the chaining state back into the vector it is given.
  unsigned char chain[kAesBlockSize];
  std::copy(iv.begin(), iv.end(), chain);
  SecretBytes plain(ciphertext.size());
  ULONG written = 0;
  status = BCryptDecrypt(handle.get(), const_cast<PUCHAR>(ciphertext.data()),
                         static_cast<ULONG>(ciphertext.size()), nullptr, chain, sizeof(chain),
                         plain.data(), static_cast<ULONG>(plain.size()), &written, 0);
  if (failed(status)) return Error("crypto/aes: decryption failed: " + statusText(status));
  plain.Shrink(written);
  return plain;
}

struct RsaPrivateKey::State {
  KeyHandle key;
  ULONG size = 0;
};

RsaPrivateKey::RsaPrivateKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey::~RsaPrivateKey() = default;

Result<RsaPrivateKey> RsaPrivateKey::FromPkcs8(std::span<const unsigned char> der) {
  // PrivateKeyInfo: SEQUENCE { version, AlgorithmIdentifier, OCTET STRING key, attributes }.
  // The version's value is not looked at, as on the POSIX side.
  DerReader outer(der);
  std::span<const unsigned char> body, version, algorithm, oid, parameters, privateKey;
  if (const char* why = outer.Next(kSequence, body)) return Error(kErrParse + std::string(why));
  DerReader fields(body);
  const char* why = fields.Next(kInteger, version);
  if (why == nullptr) why = fields.Next(kSequence, algorithm);
  // AlgorithmIdentifier: SEQUENCE { OID, optional parameters }, nothing more.
  DerReader algorithmFields(algorithm);
  if (why == nullptr) why = algorithmFields.Next(kOid, oid);
  if (why == nullptr && !algorithmFields.empty()) {
    why = algorithmFields.Next(DerReader::kAnyTag, parameters);
    if (why == nullptr && !algorithmFields.empty()) why = "bad algorithm identifier";
  }
  if (why == nullptr) why = fields.Next(kOctetString, privateKey);
  if (why != nullptr) return Error(kErrParse + std::string(why));
  if (!outer.empty()) return Error("x509: trailing data after PKCS#8 private key");
  if (!std::equal(oid.begin(), oid.end(), std::begin(kRsaEncryption), std::end(kRsaEncryption))) {
    if (isKnownKeyAlgorithm(oid)) return Error(kErrNotRsaKey);
    return Error(kErrParse + std::string("unsupported private key algorithm"));
  }
  // RSAPrivateKey: SEQUENCE { version 0 (two primes), ... }; the decoder below skips the version.
  DerReader inner(privateKey);
  std::span<const unsigned char> rsaKey, rsaVersion;
  why = inner.Next(kSequence, rsaKey);
  DerReader rsaFields(rsaKey);
  if (why == nullptr) why = rsaFields.Next(kInteger, rsaVersion);
  if (why == nullptr && (rsaVersion.size() != 1 || rsaVersion[0] != 0)) {
    why = "unsupported RSA key version";
  }
  if (why != nullptr) return Error(kErrParse + std::string(why));

  // The RSAPrivateKey comes back as a CryptoAPI private key blob: a header, then the modulus,
  // both primes, both exponents, the coefficient and the private exponent, each little-endian.
  Decoded legacy;
  SetLastError(0);
  if (privateKey.empty() || !legacy.Decode(PKCS_RSA_PRIVATE_KEY, privateKey.data(),
                                           static_cast<DWORD>(privateKey.size()))) {
    return Error(kErrParse + lastErrorText());
  }
  constexpr std::size_t kHeader = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  if (legacy.size() < kHeader) return Error(kErrParse + std::string("malformed key"));
  const auto* base = legacy.As<BYTE>();
  RSAPUBKEY pub;
  std::memcpy(&pub, base + sizeof(BLOBHEADER), sizeof(pub));
  const std::size_t full = pub.bitlen / 8;
  const std::size_t half = pub.bitlen / 16;
  if (pub.bitlen == 0 || pub.bitlen % 16 != 0 || legacy.size() < kHeader + 2 * full + 5 * half) {
    return Error(kErrParse + std::string("malformed key"));
  }

  // CNG wants the public exponent (without leading zeros), the modulus and the primes,
  // big-endian; it works out the rest itself, so a key whose stored exponents or coefficient are
  // damaged still signs correctly, as it does on the POSIX side.
  unsigned char exponent[4];
  std::size_t exponentSize = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto byte = static_cast<unsigned char>(pub.pubexp >> shift);
    if (byte != 0 || exponentSize != 0) exponent[exponentSize++] = byte;
  }
  if (exponentSize == 0) return Error(kErrParse + std::string("malformed key"));
  const std::size_t parts[] = {full, half, half};
  SecretBytes blob(sizeof(BCRYPT_RSAKEY_BLOB) + exponentSize + full + 2 * half);
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAPRIVATE_MAGIC;
  header.BitLength = pub.bitlen;
  header.cbPublicExp = static_cast<ULONG>(exponentSize);
  header.cbModulus = static_cast<ULONG>(full);
  header.cbPrime1 = static_cast<ULONG>(half);
  header.cbPrime2 = static_cast<ULONG>(half);
  std::memcpy(blob.data(), &header, sizeof(header));
  unsigned char* out = blob.data() + sizeof(header);
  out = std::copy(exponent, exponent + exponentSize, out);
  const BYTE* in = base + kHeader;
  for (std::size_t part : parts) {
    out = std::reverse_copy(in, in + part, out);
    in += part;
  }

  BCRYPT_KEY_HANDLE raw = nullptr;
  const Provider& provider = rsaProvider();
  NTSTATUS status = provider.get() == nullptr
                        ? provider.status()
                        : BCryptImportKeyPair(provider.get(), nullptr, BCRYPT_RSAPRIVATE_BLOB, &raw,
                                              blob.data(), static_cast<ULONG>(blob.size()), 0);
  if (failed(status)) return Error(kErrParse + statusText(status));
  auto state = std::make_unique<State>();
  state->key.reset(raw);
  state->size = static_cast<ULONG>(full);
  return RsaPrivateKey(std::move(state));
}

Result<std::string> RsaPrivateKey::SignSha256(std::string_view data) const {
  auto digest = Digest::New(DigestKind::kSHA256);
  if (!digest.ok()) return Error("crypto/rsa: signing failed: " + digest.error().message());
  digest->Update(data);
  auto hash = digest->Finish();
  if (!hash.ok()) return Error("crypto/rsa: signing failed: " + hash.error().message());
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  std::string signature(state_->size, '\0');
  ULONG written = 0;
  NTSTATUS status =
      BCryptSignHash(state_->key.get(), &padding, reinterpret_cast<PUCHAR>(hash->data()),
                     static_cast<ULONG>(hash->size()), reinterpret_cast<PUCHAR>(signature.data()),
                     static_cast<ULONG>(signature.size()), &written, BCRYPT_PAD_PKCS1);
  if (failed(status)) return Error("crypto/rsa: signing failed: " + statusText(status));
  signature.resize(written);
  return signature;
}

}  // namespace tarvex::platform::crypto
