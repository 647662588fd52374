#include "signing/signing_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "common/fault.h"

namespace proxy::crypto {
namespace {

struct Pkcs8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter>;

bool isPemSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The older elliptic-curve key form (SEC1, "EC PRIVATE KEY") starts SEQUENCE {
// INTEGER 1, OCTET STRING ... }, where PKCS#8 has INTEGER 0 and an algorithm
// SEQUENCE.
bool looksLikeSec1(std::span<const uint8_t> der) {
  if (der.size() < 8 || der[0] != 0x30) return false;
  size_t at = 2;
  if (der[1] & 0x80) at += der[1] & 0x7f;
  return at + 4 <= der.size() && der[at] == 0x02 && der[at + 1] == 0x01 && der[at + 2] == 0x01 && der[at + 3] == 0x04;
}

// The first reason in OpenSSL's error queue, which is then cleared.
std::string firstReason() {
  unsigned long code = ERR_peek_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "malformed data";
}

}  // namespace

Result<PkeyPtr> ed25519FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 32)
    return Error{"ed25519: bad private key seed length: " + std::to_string(seed.size()) + " bytes, want 32"};
  PkeyPtr key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  if (!key) return Error{"ed25519: cannot make the key from its seed: " + lastError()};
  return key;
}

Result<Bytes> firstPemBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) break;
    std::string_view typeLine = text.substr(at + kBegin.size(), eol - at - kBegin.size());
    while (!typeLine.empty() && isPemSpace(typeLine.back())) typeLine.remove_suffix(1);
    if (typeLine.size() < kDashes.size() || typeLine.substr(typeLine.size() - kDashes.size()) != kDashes) continue;
    std::string_view type = typeLine.substr(0, typeLine.size() - kDashes.size());

    std::string endLine = "-----END " + std::string(type) + "-----";
    size_t bodyStart = eol + 1;
    size_t end = text.find(endLine, bodyStart);
    while (end != std::string_view::npos && end != bodyStart && text[end - 1] != '\n')
      end = text.find(endLine, end + 1);
    if (end == std::string_view::npos) continue;

    std::string body;
    for (char c : text.substr(bodyStart, end - bodyStart))
      if (!isPemSpace(c)) body += c;
    auto der = decodeBase64Std(body);
    OPENSSL_cleanse(body.data(), body.size());
    if (der.ok() && !der->empty()) return der;
  }
  return Error{"no PEM block found in the private key"};
}

Result<PkeyPtr> parsePkcs8(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    std::string reason = firstReason();
    if (looksLikeSec1(der))
      return Error{"failed to parse the private key as PKCS#8: it is in the older \"EC PRIVATE KEY\" form (" + reason +
                   "); convert it to PKCS#8"};
    return Error{"failed to parse the private key as PKCS#8: " + reason};
  }
  PkeyPtr key(EVP_PKCS82PKEY_ex(info.get(), nullptr, nullptr));
  if (!key) return Error{"failed to parse the private key as PKCS#8: " + firstReason()};
  return key;
}

Bytes sha512(std::string_view data) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha512(), nullptr) != 1 || len != 64) {
    ERR_clear_error();
    throw InternalFault("openssl: SHA512 failed");
  }
  digest.resize(len);
  return digest;
}

Result<Bytes> signEd25519(EVP_PKEY* key, std::string_view message) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1)
    return Error{"ed25519: " + lastError()};
  Bytes sig(64);
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return Error{"ed25519: " + lastError()};
  sig.resize(len);
  return sig;
}

Result<Bytes> signEcdsaSha512(EVP_PKEY* key, std::string_view message) {
  Bytes digest = sha512(message);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha512()) != 1)
    return Error{"ecdsa: " + lastError()};
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) return Error{"ecdsa: " + lastError()};
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1)
    return Error{"ecdsa: " + lastError()};
  sig.resize(len);
  return sig;
}

Result<void> verifyEd25519(EVP_PKEY* key, std::string_view message, std::span<const uint8_t> signature) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1)
    return Error{"ed25519: " + lastError()};
  int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (rc != 1) return Error{"ed25519: the signature does not verify: " + lastError()};
  return {};
}

Result<void> verifyEcdsaSha512(EVP_PKEY* key, std::string_view message, std::span<const uint8_t> signature) {
  Bytes digest = sha512(message);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha512()) != 1)
    return Error{"ecdsa: " + lastError()};
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1)
    return Error{"ecdsa: the signature does not verify: " + lastError()};
  return {};
}

Result<Bytes> SignContexts::signEd25519(EVP_PKEY* key, std::string_view message) {
  if (!ed_) ed_.reset(EVP_MD_CTX_new());
  if (!ed_) return Error{"ed25519: " + lastError()};
  EVP_MD_CTX_reset(ed_.get());
  if (EVP_DigestSignInit_ex(ed_.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1)
    return Error{"ed25519: " + lastError()};
  Bytes sig(64);
  size_t len = sig.size();
  if (EVP_DigestSign(ed_.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return Error{"ed25519: " + lastError()};
  sig.resize(len);
  return sig;
}

Result<Bytes> SignContexts::signEcdsaSha512(EVP_PKEY* key, std::string_view message) {
  if (!sha512_) sha512_.reset(EVP_MD_fetch(nullptr, "SHA512", nullptr));
  if (!digest_) digest_.reset(EVP_MD_CTX_new());
  uint8_t digest[64];
  unsigned int digestLen = 0;
  if (!sha512_ || !digest_ || EVP_DigestInit_ex(digest_.get(), sha512_.get(), nullptr) != 1 ||
      EVP_DigestUpdate(digest_.get(), message.data(), message.size()) != 1 ||
      EVP_DigestFinal_ex(digest_.get(), digest, &digestLen) != 1 || digestLen != sizeof digest) {
    ERR_clear_error();
    throw InternalFault("openssl: SHA512 failed");
  }
  if (ecKey_.get() != key || !ecCtx_) {
    ecCtx_.reset();
    ecKey_.reset();
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), sha512_.get()) != 1)
      return Error{"ecdsa: " + lastError()};
    EVP_PKEY_up_ref(key);
    ecKey_.reset(key);
    ecCtx_ = std::move(ctx);
  }
  size_t len = 0;
  if (EVP_PKEY_sign(ecCtx_.get(), nullptr, &len, digest, sizeof digest) != 1) return Error{"ecdsa: " + lastError()};
  Bytes sig(len);
  if (EVP_PKEY_sign(ecCtx_.get(), sig.data(), &len, digest, sizeof digest) != 1) return Error{"ecdsa: " + lastError()};
  sig.resize(len);
  return sig;
}

}  // namespace proxy::crypto
