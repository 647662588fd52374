#pragma once
// Signature primitives, the token header, and RequestSign.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/headers.h"
#include "common/result.h"
#include "config/models.h"
#include "signing/crypto.h"
#include "signing/signer.h"
#include "signing/token.h"

namespace proxy {

struct SignedMessage {
  std::string value;    // header value (base64url signature, or meta.signature)
  std::string message;  // the five-line message that was signed
};

// The token header's record before it is encoded.
struct TokenString {
  std::string AccessKeyId;
  std::string ExpiredAt;
  std::string SignedStr;
};

std::string formatDate(int64_t unixSeconds = systemNowSeconds());
std::string resourcePath(std::string_view basePath, std::string_view urlPath, std::string_view query);
// The five lines the auth header signs, joined by line feeds.
std::string messageToSign(std::string_view method, std::string_view date, std::string_view resourcePath,
                          std::string_view authMethod);
Result<SignedMessage> urlSafeSignature(const Signer& signer, const std::string& method, const std::string& resourcePath,
                                       const std::string& date);
Result<std::string> urlSafeMeta(const std::string& accessKeyId, const std::string& authMethod);
Result<SignedMessage> authHeader(const Signer& signer, const std::string& method, const std::string& resourcePath,
                                 const std::string& date);
Result<TokenString> newTokenString(const Token& token, const Signer& signer);
// The token header for holder's current token, renewing it on the calling
// thread when due (see TokenHolder::GetToken).
Result<std::string> tokenHeader(const Signer& signer, TokenHolder& holder);
// The token header for token, taken from holder beforehand.
Result<std::string> tokenHeader(const Signer& signer, TokenHolder& holder, Token token);

// The canonical query: names sorted by bytes, values in order, parts with
// ";" or bad escapes left out, more than 10000 parts give none.
std::string canonicalQuery(std::string_view rawQuery);

// The outbound request as RequestSign sees it.
struct OutboundRequest {
  std::string method;
  std::string path;      // decoded path
  std::string rawQuery;  // raw query text
  HeaderMap headers;
};

class SigningCache;

// The names of the headers RequestSign sets, canonical: made once for a
// configuration, not for every request.
struct SignedHeaderNames {
  explicit SignedHeaderNames(const Sign& sign);
  std::string token;
  std::string resourceQon;
  std::string instance;
  std::string auth;
  std::string contentType;
  std::string date;
  std::string message;
  std::string requestId;
  // No two of the headers the configuration sets share a name: on an empty
  // list each can be appended without looking for an earlier one.
  bool distinct = false;
};

// Sets up to eight signature headers on request.headers. holder may be null
// when UseTokenHeader is false. cache is the calling event loop's own (see
// signing_cache.h): the date, any signature it may reuse and the request id
// come from it. token is the one the token header carries, taken from holder
// beforehand (on an event loop by awaiting TokenHolder::awaitToken, so that
// no file is written on the loop); null takes holder's current one, renewing
// it on the calling thread when due. May throw InternalFault (token file,
// random).
Result<void> RequestSign(const ReverseProxyConfig& config, const Signer& signer, TokenHolder* holder,
                         OutboundRequest& request, const std::string& basePath, SigningCache& cache,
                         const Token* token = nullptr);
// The same with the names made beforehand from config.Sign.
Result<void> RequestSign(const ReverseProxyConfig& config, const SignedHeaderNames& names, const Signer& signer,
                         TokenHolder* holder, OutboundRequest& request, const std::string& basePath,
                         SigningCache& cache, const Token* token);

}  // namespace proxy
