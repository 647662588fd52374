#pragma once
// Per-event-loop signing state: what can be reused between requests served
// on one loop without changing a single byte a peer sees. One object per
// loop, owned by the composition root and used only from that loop's thread;
// it is not thread-safe. It hands out copies only: the exchanges of a loop
// interleave at every await, and a kept entry may be replaced meanwhile.
//
// - The date text, made once per second.
// - The auth header and the message header: the auth header signs method,
//   content type, the date to the second, the resource and the algorithm
//   word, so a signature made for one message in one second is as valid as a
//   new one for a byte-identical message in the same second. The last few
//   messages of the current second are kept; a new second clears them. A new
//   message, a new second or another key signs afresh (ECDSA with a fresh
//   nonce, as always).
// - Digest and signing contexts, set up once and reused for every signature
//   the loop makes.
// - Request ids: random bytes drawn from the FIPS DRBG in blocks; each byte
//   goes into one id only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "signing/crypto.h"
#include "signing/signer.h"
#include "signing/signing_key.h"
#include "signing/token.h"

namespace proxy {

class SigningCache {
 public:
  explicit SigningCache(Clock clock = systemNowSeconds);
  SigningCache(const SigningCache&) = delete;
  SigningCache& operator=(const SigningCache&) = delete;

  // Reads the clock once and makes that second the current one: the date
  // text is remade and the kept signatures dropped when it changed. Returns
  // the date text of the current second.
  std::string tick();

  struct Auth {
    std::string value;           // auth header value: meta "." signature
    std::string encodedMessage;  // padded base64url of the signed message; empty unless asked for
  };
  // The auth header for method and resource, dated with the current second
  // (call tick() first), and the message it signs when withMessage. Reused
  // for the same method and resource signed with the same key in the current
  // second (the message is the same then); otherwise signed now. Signing
  // errors are returned and nothing is kept.
  Result<Auth> authHeader(const Signer& signer, const std::string& method, const std::string& resource,
                          bool withMessage);

  // A new version 4 UUID (RFC 4122) in its 36-character form. Throws
  // InternalFault when the random source fails.
  std::string newRequestId();

  // Signatures made since construction (not reused ones).
  uint64_t signaturesMade() const { return signaturesMade_; }

 private:
  static constexpr size_t kEntries = 8;
  static constexpr size_t kRandomBlock = 4096;

  struct Entry {
    crypto::PkeyPtr key;  // a reference of its own, so the address is not reused
    std::string accessKeyId;
    std::string method;
    std::string resource;
    Auth auth;  // with the encoded message
  };

  Clock clock_;
  int64_t second_ = INT64_MIN;
  std::string date_;
  std::array<Entry, kEntries> entries_;
  size_t used_ = 0;  // entries_[0, used_) belong to the current second
  size_t next_ = 0;  // the entry replaced when all are used
  uint64_t signaturesMade_ = 0;
  crypto::SignContexts contexts_;

  std::array<uint8_t, kRandomBlock> random_{};
  size_t randomLeft_ = 0;
};

// Formats a version 4 UUID from 16 random bytes, setting the version and
// variant bits.
std::string uuidV4(std::array<uint8_t, 16> bytes);

}  // namespace proxy
