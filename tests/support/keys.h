#pragma once
// Throw-away signing keys for tests, made fresh with OpenSSL (FIPS provider),
// in the forms the program reads: an Ed25519 seed as standard Base64, an
// ECDSA P-256 key as PKCS#8 PEM. The public halves verify what the program
// signed (see signature_check.h).
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace zrstest {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
// A key that several owners (receiver, verifier, test) hold at once.
using SharedPkey = std::shared_ptr<EVP_PKEY>;

SharedPkey share(Pkey key);

struct Ed25519Key {
  std::string seedBase64{};  // 32 random bytes, standard Base64 with padding
  std::string seed{};        // the same 32 raw bytes
  SharedPkey privateKey{};
  SharedPkey publicKey{};  // public half only
};

struct EcdsaKey {
  std::string pkcs8Pem{};  // "-----BEGIN PRIVATE KEY-----" ... with line feeds
  SharedPkey privateKey{};
  SharedPkey publicKey{};  // public half only
};

Ed25519Key makeEd25519Key();
EcdsaKey makeEcdsaKey();  // curve P-256

// PEM with every line feed written as the two characters backslash and n, the
// form a key takes in a one-line environment variable.
std::string pemOneLine(const std::string& pem);

// Keys the program must refuse, for error tests.
std::string rsaPkcs8Pem();       // an RSA key in PKCS#8 PEM (2048 bits)
std::string ed25519Pkcs8Pem();   // an Ed25519 key in PKCS#8 PEM
std::string ecTraditionalPem();  // a P-256 key in the older "EC PRIVATE KEY" form

// Public key of any private key as SubjectPublicKeyInfo PEM.
std::string publicKeyPem(EVP_PKEY* key);

// True when signature is valid for message under the program's rule: pure
// Ed25519 over the message itself for an Ed25519 key; for an EC key, ECDSA
// with a DER signature over the SHA-512 digest of the message.
bool verifyMessage(EVP_PKEY* publicKey, std::string_view message, std::string_view signature);

}  // namespace zrstest
