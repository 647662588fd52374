// The token header: the token record signed for the request, once per token and key.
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
  return tokenHeader(signer, holder, holder.GetToken());
}

Result<std::string> tokenHeader(const Signer& signer, TokenHolder& holder, Token token) {
  // The token vouches for the key that signs it: after a credential reload
  // that is the new key, whose access key id it must name.
  token.AccessKeyId = signer.accessKeyId();
  // The record signs only the access key id and the expiry, so a header made
  // for this token and key is as valid on every request as a new one would
  // be: it is kept for the token's life, with either algorithm. (An ECDSA
  // signature made anew would differ only by its random nonce.)
  std::string kept = holder.cachedHeader(token, signer);
  if (!kept.empty()) return kept;
  auto record = newTokenString(token, signer);
  if (!record) return Error{record.error()};
  json::Object o;
  o.add("access_key_id", record->AccessKeyId).add("expiredAt", record->ExpiredAt).add("signedStr", record->SignedStr);
  std::string header = crypto::base64Url(o.str());
  holder.keepHeader(token, signer, header);
  return header;
}

}  // namespace proxy
