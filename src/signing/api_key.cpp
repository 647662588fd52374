// The date, the resource path and the auth header: the signature primitives
// every outbound request is built from.
#include "signing/api_key.h"

#include <ctime>

#include "common/http_date.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/url.h"
#include "log/logger.h"

namespace proxy {

std::string formatDate(int64_t unixSeconds) { return httpDate(unixSeconds); }

// Joins the two paths before collapsing slashes, so a doubled slash at the seam goes too: "/api/"
// and "/v1" give "/api/v1". An empty query adds no question mark.
std::string resourcePath(std::string_view basePath, std::string_view urlPath, std::string_view query) {
  std::string joined;
  joined.reserve(basePath.size() + urlPath.size());
  joined.append(basePath).append(urlPath);
  // One pass over non-overlapping "//"; "///" becomes "//". Most paths have
  // none.
  std::string path;
  if (joined.find("//") == std::string::npos) {
    path = std::move(joined);
  } else {
    path.reserve(joined.size());
    for (size_t i = 0; i < joined.size(); ++i) {
      path += joined[i];
      // Skips the second slash of a pair, so four slashes become two.
      if (joined[i] == '/' && i + 1 < joined.size() && joined[i + 1] == '/') ++i;
    }
  }
  // Escaping comes before the query is added, so the question mark and the query text stay as they
  // were given.
  std::string out = escapePathSegments(path);
  if (!query.empty()) out.append("?").append(query);
  return out;
}

std::string messageToSign(std::string_view method, std::string_view date, std::string_view resourcePath,
                          std::string_view authMethod) {
  std::string message;
  // The fixed text takes 26 characters, so 32 spare ones let the message be built in one
  // allocation.
  message.reserve(method.size() + date.size() + resourcePath.size() + authMethod.size() + 32);
  // No line feed follows the last line. The signature covers these exact bytes, so any change here
  // changes every signature.
  message.append(method).append("\napplication/x-protobuf\n").append(date).append("\n");
  message.append(resourcePath).append("\n").append(authMethod);
  return message;
}

Result<SignedMessage> urlSafeSignature(const Signer& signer, const std::string& method, const std::string& resourcePath,
                                       const std::string& date) {
  std::string message = messageToSign(method, date, resourcePath, signer.authMethod());
  log::debugf("Message to sign: \n%s\n", message.c_str());

  auto sig = signer.sign(message);
  if (!sig.ok()) return Error{sig.error()};
  // The message is moved out only now, after signing, and returned so that the caller has the
  // exact text that was signed.
  return SignedMessage{crypto::base64Url(std::span<const uint8_t>(*sig)), std::move(message)};
}

Result<std::string> urlSafeMeta(const std::string& accessKeyId, const std::string& authMethod) {
  json::Object meta;
  meta.add("access_key_id", accessKeyId).add("auth_method", authMethod);
  return crypto::base64Url(meta.str());
}

Result<SignedMessage> authHeader(const Signer& signer, const std::string& method, const std::string& resourcePath,
                                 const std::string& date) {
  auto meta = urlSafeMeta(signer.accessKeyId(), signer.authMethod());
  if (!meta.ok()) return Error{meta.error()};
  auto sig = urlSafeSignature(signer, method, resourcePath, date);
  if (!sig.ok()) return Error{sig.error()};
  // Base64url text contains no dot, so the dot marks clearly where the meta part ends and the
  // signature begins.
  return SignedMessage{*meta + "." + sig->value, std::move(sig->message)};
}

}  // namespace proxy
