#pragma once

// Keys for signing tests, made at test time with OpenSSL: an RSA key whose private half is
// written the way the agent passes it (PKCS#8 inside an "RSA PRIVATE KEY" block, encrypted by
// OpenSSL's own legacy PEM writer), and checks of signatures against the public half. OpenSSL is
// the program's crypto on POSIX only; a test that must also build where it is not (Windows) takes
// its key, PEM and expected signatures from testing/fixed_keys.h instead.

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace tarvex::testing {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A fresh key: "RSA" (2048 bits) or "EC" (P-256).
PkeyPtr GenerateKey(const std::string& kind);

// The key's private half as PKCS#8 DER.
std::string Pkcs8Der(EVP_PKEY* key);

// A PEM block `label` holding `content`, encrypted by OpenSSL with `cipher` under `passphrase`
// (not encrypted when `cipher` is null).
std::string Pem(const std::string& content, const char* label, const EVP_CIPHER* cipher,
                const std::string& passphrase);

// The agent's form of `key`: its PKCS#8 form as an "RSA PRIVATE KEY" block under AES-256-CBC.
std::string AgentKeyPem(EVP_PKEY* key, const std::string& passphrase);

// Whether OpenSSL itself decrypts `pem` under `passphrase`. A wrong passphrase still yields valid
// padding for about one key in 256; tests that need a wrong passphrase to fail draw until it does.
bool OpenSslDecrypts(const std::string& pem, const std::string& passphrase);

// Whether `signatureBase64` is an RSA PKCS#1 v1.5 signature of SHA-256(`data`) by `key`.
bool Verifies(EVP_PKEY* key, const std::string& data, const std::string& signatureBase64);

}  // namespace tarvex::testing
