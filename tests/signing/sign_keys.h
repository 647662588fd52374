#pragma once
// Fresh signing keys for tests, and signature checks made straight with
// OpenSSL on the public key alone, apart from the code under test.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "signing/crypto.h"
#include "signing/signer.h"

namespace signtest {

struct TestKey {
  std::string privateKeyText;  // as a credential holds it
  std::string algorithm;       // "ed25519" or "ecdsa"
  std::string authMethod;      // "ed25519v1" or "ecdsav1"
  proxy::crypto::PkeyPtr publicKey;
};

// Only the public half, through its DER form.
inline proxy::crypto::PkeyPtr publicOnly(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return nullptr;
  const unsigned char* p = der;
  proxy::crypto::PkeyPtr pub(d2i_PUBKEY(nullptr, &p, n));
  OPENSSL_free(der);
  return pub;
}

inline TestKey makeEd25519Key() {
  proxy::crypto::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return {};
  uint8_t seed[32];
  size_t len = sizeof seed;
  if (EVP_PKEY_get_raw_private_key(key.get(), seed, &len) != 1 || len != 32) return {};
  return {proxy::crypto::base64Std(std::span<const uint8_t>(seed, len)), "ed25519", "ed25519v1", publicOnly(key.get())};
}

inline TestKey makeEcdsaKey(const char* curve = "P-256") {
  proxy::crypto::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!key) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr && PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return {pem, "ecdsa", "ecdsav1", publicOnly(key.get())};
}

// One key of each kind for a whole test binary, made on first use: key
// generation is the slow part of the signing tests.
inline const TestKey& sharedKey(bool ecdsa) {
  static const TestKey ed25519 = makeEd25519Key();
  static const TestKey ecdsaKey = makeEcdsaKey();
  return ecdsa ? ecdsaKey : ed25519;
}

inline proxy::SignAlgorithm algorithmOf(const TestKey& key) {
  return key.algorithm == "ecdsa" ? proxy::SignAlgorithm::Ecdsa : proxy::SignAlgorithm::Ed25519;
}

// The signer a credential with this key would give.
inline proxy::Signer signerFor(const TestKey& key, const std::string& accessKeyId = "AK-1") {
  return proxy::Signer(accessKeyId, algorithmOf(key), key.privateKeyText);
}

// Ed25519 over the message itself; ECDSA over its SHA-512 digest.
inline bool verify(const TestKey& key, std::string_view message, const proxy::crypto::Bytes& sig) {
  if (!key.publicKey) return false;
  proxy::crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  const EVP_MD* md = key.algorithm == "ecdsa" ? EVP_sha512() : nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.publicKey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Padded base64url to bytes; empty on a bad text.
inline proxy::crypto::Bytes decodeUrl(std::string_view text) {
  std::string std(text);
  for (char& c : std) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return {};
  }
  auto r = proxy::crypto::decodeBase64Std(std);
  return r.ok() ? *r : proxy::crypto::Bytes{};
}

inline std::string decodeUrlText(std::string_view text) {
  auto b = decodeUrl(text);
  return {b.begin(), b.end()};
}

}  // namespace signtest
