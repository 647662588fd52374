#pragma once
// Private keys of the two signature algorithms: decoding the key text,
// signing with it. Keys are parsed once per distinct key text and reused;
// only keys that parsed are kept, so a bad key fails on every call.
#include <openssl/evp.h>

#include <span>
#include <string>
#include <string_view>

#include "signing/crypto.h"
#include "common/result.h"

namespace proxy::crypto {

enum class KeyKind { Ed25519, Ecdsa };

// The key for text: for Ed25519 the padded standard Base64 of a 32-byte seed;
// for ECDSA the first PEM block of text (any label), holding a PKCS#8
// elliptic-curve private key. Returned keys may be shared between threads.
Result<PkeyPtr> signingKey(const std::string& text, KeyKind kind);

// Uncached building blocks.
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

}  // namespace proxy::crypto
