#include "signing/signing_cache.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "log/logger.h"
#include "signing/api_key.h"

namespace proxy {

std::string uuidV4(std::array<uint8_t, 16> b) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  // Written in place: one id per request.
  std::string out(36, '-');
  char* o = out.data();
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;
    *o++ = kHex[b[i] >> 4];
    *o++ = kHex[b[i] & 15];
  }
  return out;
}

SigningCache::SigningCache(Clock clock) : clock_(std::move(clock)) {}

std::string SigningCache::tick() {
  const int64_t now = clock_();
  if (now != second_ || date_.empty()) {
    second_ = now;
    date_ = formatDate(now);
    // What was signed in another second carries another date: never reusable.
    for (size_t i = 0; i < used_; ++i) entries_[i] = Entry{};
    used_ = 0;
    next_ = 0;
  }
  return date_;
}

Result<SigningCache::Auth> SigningCache::authHeader(const Signer& signer, const std::string& method,
                                                    const std::string& resource, bool withMessage) {
  const auto answer = [withMessage](const Auth& kept) { return withMessage ? kept : Auth{kept.value, std::string()}; };
  // The message is the method, the date, the resource and the key's word
  // for its algorithm: within the second, the same key, method and resource
  // sign the same message, so the message is made only when signing (or
  // for the debug log, then once).
  std::string message;
  if (log::enabled(Level::Debug)) {
    message = messageToSign(method, date_, resource, signer.authMethod());
    log::debugf("Message to sign: \n%s\n", message.c_str());
  }

  // A signer whose key could not be used has no key: its error is returned
  // by sign() below and nothing is kept for it.
  EVP_PKEY* key = signer.key();
  if (key != nullptr) {
    for (size_t i = 0; i < used_; ++i) {
      const Entry& e = entries_[i];
      if (e.key.get() == key && e.method == method && e.resource == resource && e.accessKeyId == signer.accessKeyId())
        return answer(e.auth);
    }
  }

  auto meta = urlSafeMeta(signer.accessKeyId(), signer.authMethod());
  if (!meta) return Error{meta.error()};
  if (message.empty()) message = messageToSign(method, date_, resource, signer.authMethod());
  auto sig = signer.sign(message, contexts_);
  if (!sig) return Error{sig.error()};
  ++signaturesMade_;

  size_t slot;
  if (used_ < kEntries) {
    slot = used_++;
  } else {
    slot = next_;
    next_ = (next_ + 1) % kEntries;
  }
  Entry& e = entries_[slot];
  if (e.key.get() != key) {
    EVP_PKEY_up_ref(key);
    e.key.reset(key);
  }
  e.accessKeyId = signer.accessKeyId();
  e.method = method;
  e.resource = resource;
  e.auth.value = std::move(*meta);
  e.auth.value.append(".").append(crypto::base64Url(std::span<const uint8_t>(*sig)));
  e.auth.encodedMessage = crypto::base64Url(message);
  return answer(e.auth);
}

std::string SigningCache::newRequestId() {
  std::array<uint8_t, 16> b{};
  if (randomLeft_ < b.size()) {
    crypto::randomBytes(random_);
    randomLeft_ = random_.size();
  }
  uint8_t* from = random_.data() + (random_.size() - randomLeft_);
  std::memcpy(b.data(), from, b.size());
  // Each byte serves one id only.
  OPENSSL_cleanse(from, b.size());
  randomLeft_ -= b.size();
  return uuidV4(b);
}

}  // namespace proxy
