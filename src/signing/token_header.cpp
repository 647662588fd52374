// The token header: the token record signed for the request (for Ed25519, once per token and key).
#include <string>

#include "signing/api_key.h"
#include "common/json.h"

namespace proxy {

Result<tokenstr> newTokenstr(const Token& token, const std::string& privateKey, const std::string& algorithm) {
  std::string expiredAt = std::to_string(token.ExpireAt);
  auto signature = signWithAlgo(privateKey, algorithm, expiredAt);
  if (!signature) return Error{signature.error()};
  return tokenstr{token.AccessKeyId, std::move(expiredAt), crypto::base64Url(*signature)};
}

Result<std::string> tokenHeader(const std::string& privateKey, const std::string& algorithm, TokenHolder& holder) {
  // Only taking the token holds the holder's lock; signing runs outside it.
  const Token token = holder.GetToken();
  // An ECDSA signature draws a fresh nonce, so it is made for every request;
  // an Ed25519 one would come out byte for byte the same, so it is reused.
  const bool deterministic = algorithm != "ecdsa";
  if (deterministic) {
    std::string kept = holder.CachedHeader(token, privateKey);
    if (!kept.empty()) return kept;
  }
  auto record = newTokenstr(token, privateKey, algorithm);
  if (!record) return Error{record.error()};
  json::Object o;
  o.add("access_key_id", record->AccessKeyId).add("expiredAt", record->ExpiredAt).add("signedStr", record->SignedStr);
  std::string header = crypto::base64Url(o.str());
  if (deterministic) holder.KeepHeader(token, privateKey, header);
  return header;
}

}  // namespace proxy
