#pragma once
// The request handler behind "/": basic-auth gate, outbound URL, signing,
// header copy, the exchange with the endpoint, and the streamed answer.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/headers.h"
#include "common/url.h"
#include "config/models.h"
#include "http/http_server.h"
#include "proxy/forwarding_stats.h"
#include "signing/api_key.h"
#include "signing/signer_source.h"
#include "signing/token.h"
#include "upstream/upstream.h"

namespace proxy {

class SigningCache;
// What one exchange came to, for its metrics and its access record.
struct ExchangeRecord;

// Joins a and b with exactly one slash where they meet.
std::string singleJoiningSlash(std::string_view a, std::string_view b);
// The outbound URL: the endpoint joined with the decoded inbound path, which
// is escaped here exactly once, one trailing slash dropped. Path holds the
// decoded form that is signed, requestUrl() the form sent. An error when the
// path has a "." or ".." segment: those could lead outside the endpoint's path.
Result<Url> buildUpstreamURL(const Url& endpoint, std::string_view path);
// Adds every value of every src header to dst under its canonical name.
void copyHeader(HeaderMap& dst, const HeaderMap& src);
// Puts the client's headers on the signed ones in out: a client header
// replaces a signed one of the same name, of a repeated header only the last
// value goes out (at the place of its first), and the headers that belong to
// the inbound hop (or, with the login gate on, the login) are left out. The
// client's names and values are moved, not copied: client is left without them.
void mergeClientHeaders(HeaderMap& out, HeaderMap&& client, bool gateOn);

// Basic credentials from an Authorization header value; false when the value
// is not in the basic scheme or does not decode into "user:password".
bool parseBasicAuth(std::string_view header, std::string& user, std::string& password);

// What every forwarded request shares and nothing changes after start-up.
struct ForwardingConfig {
  ReverseProxyConfig proxy;
  Url endpoint;
};

// The handler for "/" of one event loop: the client and the signing cache
// are the loop's own, the rest is shared by every loop. holder is null when
// the token header is off; without a cache the handler makes its own (every
// request signs through one). Each request signs with the signer current
// when it starts. Every exchange is measured in stats and, with
// LoggerConfig.AccessLog on, written to the log as one access record.
//
// A request's road, a step each: the gate (admitted), the outbound URL
// (targetFor), signing (signRequest), the exchange with the endpoint
// (exchange), and the answer when it failed (failureStatus).
class ForwardingHandler {
 public:
  ForwardingHandler(std::shared_ptr<const ForwardingConfig> config, std::shared_ptr<const SignerSource> signers,
                    std::shared_ptr<TokenHolder> holder, std::shared_ptr<UpstreamClient> client,
                    std::shared_ptr<ForwardingStats> stats, std::shared_ptr<SigningCache> cache = nullptr);

  Task<void> operator()(http::ResponseWriter& w, http::Request& r) const;

 private:
  Task<void> forward(http::ResponseWriter& w, http::Request& r, ExchangeRecord& x) const;
  void finish(const http::Request& r, const ExchangeRecord& x) const;

  // Whether the basic-auth gate is on (a user name is configured).
  bool gateOn() const;
  // True when the gate is off or the request's credentials pass it; a
  // refusal is logged and counted.
  bool admitted(const http::Request& r, ExchangeRecord& x) const;
  // The outbound URL for an inbound path, or why there is none; a copy.
  Result<Url> targetFor(const std::string& path) const;
  // Puts the signature headers on the request to the endpoint (nothing of the
  // client's yet), made by signer with the token given (null without the
  // token header), or gives the signing error; does no file work. Throws
  // InternalFault as RequestSign. request belongs to the calling exchange.
  Result<void> signRequest(const http::Request& r, UpstreamRequest& request, const Signer& signer,
                           const Token* token) const;
  // The client's headers and body go on, the exchange runs, and the answer
  // streams back (or the failure is answered).
  Task<void> exchange(http::ResponseWriter& w, http::Request& r, ExchangeRecord& x, UpstreamRequest& request) const;
  // No answer of the endpoint reached the client: logs and counts why, and
  // gives the status to answer.
  int failureStatus(const Result<int, UpstreamError>& result, bool clientBroke, ExchangeRecord& x) const;
  // An exchange the endpoint (or the way to it) let down.
  void outboundFailed(UpstreamFailure reason, ExchangeRecord& x) const;

  std::shared_ptr<const ForwardingConfig> config_;
  std::shared_ptr<const SignerSource> signers_;
  std::shared_ptr<TokenHolder> holder_;
  std::shared_ptr<UpstreamClient> client_;
  std::shared_ptr<ForwardingStats> stats_;
  std::shared_ptr<SigningCache> cache_;  // never null
  SignedHeaderNames signedNames_;
  // The outbound URL of the last inbound path (this loop's only). Read as a
  // copy: the exchanges of the loop replace it while others await.
  struct Target {
    Target(std::string p, Result<Url> u) : path(std::move(p)), url(std::move(u)) {}
    std::string path;
    Result<Url> url;
  };
  mutable std::optional<Target> lastTarget_;
};

}  // namespace proxy
