#pragma once
// The request handler behind "/": basic-auth gate, outbound URL, signing,
// header copy, the exchange with the endpoint, and the streamed answer.
#include <string>
#include <string_view>

#include "common/headers.h"
#include "common/url.h"
#include "config/models.h"
#include "http/http_server.h"
#include "signing/credentials.h"
#include "signing/token.h"

namespace proxy {

class UpstreamClient;

// Joins a and b with exactly one slash where they meet.
std::string singleJoiningSlash(std::string_view a, std::string_view b);
// The outbound URL: the endpoint joined with the decoded inbound path, which
// is escaped here exactly once, one trailing slash dropped. Path holds the
// decoded form that is signed, requestUrl() the form sent. An error when the
// path has a "." or ".." segment: those could lead outside the endpoint's path.
Result<Url> buildUpstreamURL(const Url& endpoint, std::string_view path);
// Adds every value of every src header to dst under its canonical name.
void copyHeader(HeaderMap& dst, const HeaderMap& src);

// Basic credentials from an Authorization header value; false when the value
// is not in the basic scheme or does not decode into "user:password".
bool parseBasicAuth(std::string_view header, std::string& user, std::string& password);

// The handler for "/". Everything it holds is shared by all requests and must
// outlive it; holder is null when the token header is switched off.
http::Handler ProxyRequestHandler(const ReverseProxyConfig& config, const Url& endpoint,
                                  const ZelCredential& credential, TokenHolder* holder, UpstreamClient& client);

}  // namespace proxy
