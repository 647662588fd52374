// The token header: the token record signed for the request (for Ed25519, once per token and key).
#include <string>

#include "common/json.h"
#include "signing/api_key.h"

namespace proxy {

Result<TokenString> newTokenString(const Token& token, const Signer& signer) {
  std::string expiredAt = std::to_string(token.ExpireAt);
  auto signature = signer.sign(expiredAt);
  if (!signature) return Error{signature.error()};
  return TokenString{token.AccessKeyId, std::move(expiredAt), crypto::base64Url(*signature)};
}

Result<std::string> tokenHeader(const Signer& signer, TokenHolder& holder) {
  // Only taking the token holds the holder's lock; signing runs outside it.
  const Token token = holder.GetToken();
  // An ECDSA signature draws a fresh nonce, so it is made for every request;
  // an Ed25519 one would come out byte for byte the same, so it is reused.
  const bool deterministic = signer.deterministic();
  if (deterministic) {
    std::string kept = holder.cachedHeader(token, signer);
    if (!kept.empty()) return kept;
  }
  auto record = newTokenString(token, signer);
  if (!record) return Error{record.error()};
  json::Object o;
  o.add("access_key_id", record->AccessKeyId).add("expiredAt", record->ExpiredAt).add("signedStr", record->SignedStr);
  std::string header = crypto::base64Url(o.str());
  if (deterministic) holder.keepHeader(token, signer, header);
  return header;
}

}  // namespace proxy
