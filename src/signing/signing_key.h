#pragma once
// Private keys of the two signature algorithms: decoding the key text,
// signing with it. The Signer puts these together once per process.
#include <openssl/evp.h>

#include <span>
#include <string_view>

#include "common/result.h"
#include "signing/crypto.h"

namespace proxy::crypto {

Result<PkeyPtr> ed25519FromSeed(std::span<const uint8_t> seed);
// Content of the first well-formed PEM block; text before it is skipped.
Result<Bytes> firstPemBlock(std::string_view text);
// A PKCS#8 PrivateKeyInfo in DER; other encodings (such as "EC PRIVATE KEY")
// are refused.
Result<PkeyPtr> parsePkcs8(std::span<const uint8_t> der);

// SHA-512 of data. Throws InternalFault("openssl: SHA512 failed").
Bytes sha512(std::string_view data);
// Pure Ed25519 signature (64 bytes) of message.
Result<Bytes> signEd25519(EVP_PKEY* key, std::string_view message);
// ECDSA signature of the SHA-512 digest of message, DER encoded, fresh nonce.
Result<Bytes> signEcdsaSha512(EVP_PKEY* key, std::string_view message);
// Checks a signature made by the two functions above with the public half of
// key; an error says why it does not verify.
Result<void> verifyEd25519(EVP_PKEY* key, std::string_view message, std::span<const uint8_t> signature);
Result<void> verifyEcdsaSha512(EVP_PKEY* key, std::string_view message, std::span<const uint8_t> signature);

struct MdDeleter {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdDeleter>;

// The same signatures as signEd25519 and signEcdsaSha512, made with
// contexts kept between calls: SHA-512 fetched once, one digest context, and
// for ECDSA a signing context set up once for the last key it signed with.
// Each ECDSA signature still draws its own nonce. One per thread (or event
// loop); not thread-safe.
class SignContexts {
 public:
  Result<Bytes> signEd25519(EVP_PKEY* key, std::string_view message);
  Result<Bytes> signEcdsaSha512(EVP_PKEY* key, std::string_view message);

 private:
  MdPtr sha512_;
  MdCtxPtr digest_;
  MdCtxPtr ed_;
  PkeyPtr ecKey_;  // a reference of its own: ecCtx_ was set up for it
  PkeyCtxPtr ecCtx_;
};

}  // namespace proxy::crypto
