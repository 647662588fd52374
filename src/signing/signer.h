#pragma once
// The signer: the credential's private key parsed once at start-up, with what
// goes with it (access key id, algorithm, the auth-method word). Requests and
// the token header are signed through it; the key text is not kept.
#include <openssl/evp.h>

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "signing/crypto.h"
#include "signing/signing_key.h"

namespace proxy {

struct ZelCredential;

enum class SignAlgorithm { Ed25519, Ecdsa };

// "ed25519" or "ecdsa", as the configuration and the log name them.
const char* algorithmName(SignAlgorithm algorithm);

class Signer {
 public:
  // Never fails. A key that cannot be used is kept as its error, which every
  // sign() returns: such a key is reported on the first signed request, like
  // any other signing fault, not at start-up.
  // For Ed25519, keyText is the padded standard Base64 of a 32-byte seed; for
  // ECDSA, the first PEM block of keyText (any label) holding a PKCS#8
  // elliptic-curve private key.
  Signer(std::string accessKeyId, SignAlgorithm algorithm, const std::string& keyText);
  static Signer fromCredential(const ZelCredential& credential);

  const std::string& accessKeyId() const { return accessKeyId_; }
  SignAlgorithm algorithm() const { return algorithm_; }
  // The word the auth header's meta names the method with: "ed25519v1" or "ecdsav1".
  const char* authMethod() const { return algorithm_ == SignAlgorithm::Ecdsa ? "ecdsav1" : "ed25519v1"; }
  // Ed25519 signs a message the same way every time; ECDSA draws a fresh nonce.
  bool deterministic() const { return algorithm_ == SignAlgorithm::Ed25519; }
  // Null when the key could not be used. Shared by every thread that signs.
  EVP_PKEY* key() const { return key_.get(); }
  // Why key() is null; empty when the key is usable.
  const std::string& keyError() const { return keyError_; }

  // Ed25519: the pure signature of message (64 bytes). ECDSA: the DER
  // signature of message's SHA-512 digest.
  Result<crypto::Bytes> sign(std::string_view message) const;
  // The same, with the calling thread's (or loop's) own reusable contexts.
  Result<crypto::Bytes> sign(std::string_view message, crypto::SignContexts& contexts) const;
  // Signs a fixed message and verifies the signature with the key: an error
  // saying why when the key cannot be used to sign.
  Result<void> selfTest() const;
  // Checks signature over message with the key's public half, by the rule
  // sign() follows; an error says why it does not verify.
  Result<void> verify(std::string_view message, std::span<const uint8_t> signature) const;

 private:
  std::string accessKeyId_;
  SignAlgorithm algorithm_;
  crypto::PkeyPtr key_;
  std::string keyError_;  // why key_ is null
};

}  // namespace proxy
