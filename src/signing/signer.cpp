#include "signing/signer.h"

#include <openssl/crypto.h>

#include <utility>

#include "signing/credentials.h"
#include "signing/signing_key.h"

namespace proxy {
namespace {

Result<crypto::PkeyPtr> loadKey(const std::string& text, SignAlgorithm algorithm) {
  if (algorithm == SignAlgorithm::Ed25519) {
    auto seed = crypto::decodeBase64Std(text);
    if (!seed.ok()) return Error{seed.error()};
    auto key = crypto::ed25519FromSeed(*seed);
    OPENSSL_cleanse(seed->data(), seed->size());
    return key;
  }
  auto der = crypto::firstPemBlock(text);
  if (!der.ok()) return Error{der.error()};
  auto key = crypto::parsePkcs8(*der);
  OPENSSL_cleanse(der->data(), der->size());
  if (!key.ok()) return key;
  if (EVP_PKEY_is_a(key->get(), "EC") != 1) return Error{"Cannot cast key to ECDSA private key."};
  return key;
}

}  // namespace

const char* algorithmName(SignAlgorithm algorithm) { return algorithm == SignAlgorithm::Ecdsa ? "ecdsa" : "ed25519"; }

Signer::Signer(std::string accessKeyId, SignAlgorithm algorithm, const std::string& keyText)
    : accessKeyId_(std::move(accessKeyId)), algorithm_(algorithm) {
  auto key = loadKey(keyText, algorithm);
  if (key.ok())
    key_ = std::move(*key);
  else
    keyError_ = key.error();
}

Signer Signer::fromCredential(const ZelCredential& credential) {
  return Signer(credential.AccessKeyId, credential.Algorithm, credential.PrivateKey);
}

Result<crypto::Bytes> Signer::sign(std::string_view message) const {
  if (!key_) return Error{keyError_};
  if (algorithm_ == SignAlgorithm::Ecdsa) return crypto::signEcdsaSha512(key_.get(), message);
  return crypto::signEd25519(key_.get(), message);
}

Result<crypto::Bytes> Signer::sign(std::string_view message, crypto::SignContexts& contexts) const {
  if (!key_) return Error{keyError_};
  if (algorithm_ == SignAlgorithm::Ecdsa) return contexts.signEcdsaSha512(key_.get(), message);
  return contexts.signEd25519(key_.get(), message);
}

Result<void> Signer::selfTest() const {
  static constexpr std::string_view kMessage = "zel-request-signer key self-test";
  auto sig = sign(kMessage);
  if (!sig) return Error{sig.error()};
  auto verified = verify(kMessage, *sig);
  if (!verified.ok()) return Error{"the key's signature of a test message does not verify: " + verified.error()};
  return {};
}

Result<void> Signer::verify(std::string_view message, std::span<const uint8_t> signature) const {
  if (!key_) return Error{keyError_};
  if (algorithm_ == SignAlgorithm::Ecdsa) return crypto::verifyEcdsaSha512(key_.get(), message, signature);
  return crypto::verifyEd25519(key_.get(), message, signature);
}

}  // namespace proxy
