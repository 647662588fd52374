#include "proxy/proxy.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/strings.h"
#include "common/url.h"
#include "log/logger.h"
#include "signing/api_key.h"
#include "signing/crypto.h"
#include "signing/signing_cache.h"
#include "upstream/upstream.h"

namespace proxy {

namespace {

constexpr size_t kLoggedUserBytes = 64;
// What an access record keeps of the client's own texts.
constexpr size_t kLoggedMethodBytes = 16;
constexpr size_t kLoggedPathBytes = 256;
constexpr size_t kLoggedRequestIdBytes = 64;

// Equal lengths and equal bytes, in time that does not depend on where the
// texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Still compare something of the same cost, so a wrong length is not
    // noticeably faster than a wrong byte.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Signing sets at most this many headers.
constexpr size_t kSignedHeadersAtMost = 8;

// Inbound headers that never reach the endpoint: Host and Content-Length are
// the outbound hop's own, X-Forwarded-For is not passed on, and the framing
// headers of the inbound hop mean nothing on the outbound one.
bool skippedClientHeader(const std::string& name, bool gateOn) {
  if (name == "Host" || name == "X-Forwarded-For" || name == "Content-Length") return true;
  if (gateOn && name == "Authorization") return true;
  return isHopByHopHeader(name) || name == "Expect";
}

// The auth and token headers can be replayed for as long as they are valid:
// a dump shows only their first bytes. (The message header never holds a
// signature: it is set after both, so a shared name carries the message.)
HeaderMap maskedForDump(const HeaderMap& headers, const SignedHeaderNames& names) {
  HeaderMap out;
  for (const auto& [name, value] : headers.entries()) {
    if (name == names.auth || name == names.token) {
      out.addCanonical(name, value.substr(0, std::min<size_t>(8, value.size() / 2)) + "********");
    } else {
      out.addCanonical(name, value);
    }
  }
  return out;
}

Task<void> answerEmpty(http::ResponseWriter& w, int status) { co_await w.answer(status, {}, ""); }

// The endpoint's Content-Length when it sent one valid value; the answer is
// chunked otherwise.
std::optional<uint64_t> contentLengthOf(const HeaderMap& headers) {
  const std::string* text = nullptr;
  for (const auto& [name, value] : headers.entries()) {
    if (name != "Content-Length") continue;
    if (text != nullptr && value != *text) return std::nullopt;
    text = &value;
  }
  if (text == nullptr) return std::nullopt;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text->empty() || text->size() > 19 || !std::all_of(text->begin(), text->end(), digit)) return std::nullopt;
  return std::stoull(*text);
}

}  // namespace

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  std::string out(a);
  if (aslash && bslash) {
    out.append(b.substr(1));
  } else if (aslash || bslash) {
    out.append(b);
  } else if (!b.empty()) {
    out.push_back('/');
    out.append(b);
  }
  return out;
}

Result<Url> buildUpstreamURL(const Url& endpoint, std::string_view path) {
  // The path was decoded once by the server and is never decoded again: a
  // "%2e%2e" in it stays literal text. What stays out are dot segments, which
  // an endpoint would resolve against the paths above its own.
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..")
      return Error{"path \"" + printableCut(path, 256) + "\" holds a \".\" or \"..\" segment"};
    start = slash + 1;
  }

  auto dropTrailingSlash = [](std::string text) {
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
  };
  Url out = endpoint;
  out.Fragment.clear();
  if (!endpoint.Fragment.empty()) return out;  // the path would be fragment text, which is never sent
  if (endpoint.ForceQuery || !endpoint.RawQuery.empty()) {
    // Behind the endpoint's query the path is query text; escaped, so that it
    // cannot start parameters of its own.
    std::string escaped;
    for (unsigned char c : path) {
      if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
        escaped += static_cast<char>(c);
      } else {
        escaped += formatString("%%%02X", c);
      }
    }
    out.RawQuery = dropTrailingSlash(singleJoiningSlash(endpoint.RawQuery, escaped));
    return out;
  }
  // The endpoint's own path stays as configured; the inbound part is escaped
  // the way the signed resource path escapes it, so the two agree.
  out.RawPath = dropTrailingSlash(singleJoiningSlash(endpoint.escapedPath(), escapePathSegments(path)));
  auto decoded = unescapePath(out.RawPath);
  if (!decoded) return Error{decoded.error()};
  out.Path = std::move(*decoded);
  return out;
}

void copyHeader(HeaderMap& dst, const HeaderMap& src) {
  for (const auto& [name, value] : src.entries()) dst.addCanonical(name, value);
}

void mergeClientHeaders(HeaderMap& out, HeaderMap&& client, bool gateOn) {
  std::vector<HeaderMap::Entry> inbound = client.takeEntries();
  const auto n = static_cast<uint32_t>(inbound.size());
  // Names in both maps are canonical, so equal names are equal texts. The
  // passed names, sorted, group each name's occurrences in their order:
  // n log n however many headers a client sends, and no table to build for
  // the usual few. order holds that order; lastOf, at the place of each
  // name's first occurrence, its last. The usual few fit on the stack.
  constexpr uint32_t kNone = UINT32_MAX;
  std::array<uint32_t, 64> few;
  std::vector<uint32_t> many;
  if (2 * size_t{n} > few.size()) many.resize(2 * size_t{n});
  uint32_t* const order = many.empty() ? few.data() : many.data();
  uint32_t* const lastOf = order + n;
  std::fill(lastOf, lastOf + n, kNone);
  uint32_t* sortedEnd = order;
  for (uint32_t i = 0; i < n; ++i)
    if (!skippedClientHeader(inbound[i].first, gateOn)) *sortedEnd++ = i;
  // Equal names keep their order (no stable sort: that one takes a buffer).
  std::sort(order, sortedEnd, [&](uint32_t a, uint32_t b) {
    const int byName = inbound[a].first.compare(inbound[b].first);
    return byName < 0 || (byName == 0 && a < b);
  });
  for (uint32_t* run = order; run != sortedEnd;) {
    auto next = run + 1;
    while (next != sortedEnd && inbound[*next].first == inbound[*run].first) ++next;
    lastOf[*run] = *(next - 1);
    run = next;
  }
  // A name signing set is replaced in its place; the others go on in the
  // client's order. A client name goes on once, so only a signed one can
  // already be there, among the entries out had before.
  const size_t signedCount = out.entries().size();
  for (uint32_t i = 0; i < n; ++i) {
    if (lastOf[i] == kNone) continue;
    // Each name and each value is taken once: a name at its first place,
    // the value of its last.
    std::string& name = inbound[i].first;
    std::string& value = inbound[lastOf[i]].second;
    bool isSigned = false;
    const size_t kept = std::min(signedCount, out.entries().size());
    for (size_t k = 0; k < kept && !isSigned; ++k) isSigned = out.entries()[k].first == name;
    if (isSigned) {
      out.setCanonical(name, std::move(value));
    } else {
      out.addCanonical(std::move(name), std::move(value));
    }
  }
}

bool parseBasicAuth(std::string_view header, std::string& user, std::string& password) {
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() < kPrefix.size() || toLower(header.substr(0, kPrefix.size())) != "basic ") return false;
  auto decoded = crypto::decodeBase64Std(header.substr(kPrefix.size()));
  if (!decoded) return false;
  std::string text(decoded->begin(), decoded->end());
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  user = text.substr(0, colon);
  password = text.substr(colon + 1);
  return true;
}

ForwardingHandler::ForwardingHandler(std::shared_ptr<const ForwardingConfig> config,
                                     std::shared_ptr<const SignerSource> signers, std::shared_ptr<TokenHolder> holder,
                                     std::shared_ptr<UpstreamClient> client, std::shared_ptr<ForwardingStats> stats,
                                     std::shared_ptr<SigningCache> cache)
    : config_(std::move(config)),
      signers_(std::move(signers)),
      holder_(std::move(holder)),
      client_(std::move(client)),
      stats_(std::move(stats)),
      cache_(cache != nullptr ? std::move(cache) : std::make_shared<SigningCache>()),
      signedNames_(config_->proxy.Sign) {}

struct ExchangeRecord {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  uint64_t bytesIn = 0;   // request body bytes read from the client
  uint64_t bytesOut = 0;  // answer body bytes written to the client
  int status = 0;         // the status answered; 0 when none was
  int endpointStatus = 0;
  bool clientWriteFailed = false;
  // The request is being signed: a fault that ends it now is a signing failure.
  bool signing = false;
  std::string requestId;
  const char* failure = nullptr;  // a short word, never an error's text
};

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The writer the handler answers through: notes the status and the body
// bytes that reached the client.
class CountingWriter final : public http::ResponseWriter {
 public:
  CountingWriter(http::ResponseWriter& w, ExchangeRecord& x) : w_(w), x_(x) {}
  bool writeHead(int status, const HeaderMap& headers, std::optional<uint64_t> contentLength) override {
    x_.status = status;
    const bool ok = w_.writeHead(status, headers, contentLength);
    if (!ok) x_.clientWriteFailed = true;
    return ok;
  }
  Task<bool> write(std::string_view data) override {
    const bool ok = co_await w_.write(data);
    if (ok) {
      x_.bytesOut += data.size();
    } else {
      x_.clientWriteFailed = true;
    }
    co_return ok;
  }
  // Handed straight on: nothing reads whether the last write failed once the
  // answer is finished, and a coroutine here would cost a frame per request.
  Task<bool> finish() override { return w_.finish(); }
  void abort() override { w_.abort(); }
  bool headWritten() const override { return w_.headWritten(); }
  bool retractHead() override { return w_.retractHead(); }

 private:
  http::ResponseWriter& w_;
  ExchangeRecord& x_;
};

// The inbound body as the outbound client pulls it.
class InboundBody final : public UpstreamBody {
 public:
  InboundBody(http::BodyReader& body, ExchangeRecord& x) : body_(body), x_(x) {}
  Task<size_t> read(char* buf, size_t len) override {
    auto n = co_await body_.read(buf, len);
    if (!n) {
      broke_ = true;
      co_return kAbort;
    }
    x_.bytesIn += *n;
    co_return *n;
  }
  bool ended() const override { return body_.ended(); }
  bool broke() const { return broke_; }

 private:
  http::BodyReader& body_;
  ExchangeRecord& x_;
  bool broke_ = false;
};

struct AnswerHead {
  int status = 0;
  std::string reason;
  HeaderMap headers;
};

// An answer's head is dumped with dumps on, and always for a failure.
bool answerHeadDumped(bool dumpAll, int status) { return dumpAll || (status >= 400 && status <= 599); }

// The endpoint's answer on its way to the client.
class ClientSink final : public UpstreamSink {
 public:
  // dumpAll: every answer's head is dumped, not only a failure's.
  ClientSink(http::ResponseWriter& w, ForwardingStats& stats, ExchangeRecord& x, bool dumpAll)
      : w_(w), stats_(stats), x_(x), dumpAll_(dumpAll) {}

  bool onHead(int status, const std::string& reason, const HeaderMap& headers) override {
    // No protocol switch is ever asked for (Upgrade is not passed on), so
    // there is nothing to relay after a 101: the exchange is broken off.
    if (status == 101) {
      switched_ = true;
      return false;
    }
    head_ = AnswerHead{status, reason, {}};
    // The headers are kept only for a head that will be dumped.
    if (answerHeadDumped(dumpAll_, status)) head_->headers = headers;
    x_.endpointStatus = status;
    stats_.endpointAnswered(secondsSince(x_.start));
    return w_.writeHead(status, headers, contentLengthOf(headers));
  }
  Task<bool> onBody(const char* data, size_t len) override {
    const bool written = co_await w_.write(std::string_view(data, len));
    co_return written;
  }

  bool switched() const { return switched_; }
  const std::optional<AnswerHead>& head() const { return head_; }

 private:
  http::ResponseWriter& w_;
  ForwardingStats& stats_;
  ExchangeRecord& x_;
  bool dumpAll_;
  bool switched_ = false;
  std::optional<AnswerHead> head_;
};

// One JSON object: what was asked, what was answered, how long it took and
// why it failed. Headers and the query string stay out (they may hold
// credentials), and the client's texts are cut to a fixed length.
std::string accessRecord(const http::Request& r, const ExchangeRecord& x, double seconds) {
  json::Object o;
  o.add("event", "access")
      .add("method", std::string_view(r.method).substr(0, kLoggedMethodBytes))
      .add("path", std::string_view(r.path).substr(0, kLoggedPathBytes))
      .add("status", x.status)
      .add("endpoint_status", x.endpointStatus)
      .addRaw("duration_seconds", formatString("%.6f", seconds))
      .add("bytes_in", static_cast<int64_t>(x.bytesIn))
      .add("bytes_out", static_cast<int64_t>(x.bytesOut))
      .add("request_id", std::string_view(x.requestId).substr(0, kLoggedRequestIdBytes));
  if (x.failure != nullptr) o.add("error", x.failure);
  return o.str();
}

}  // namespace

Task<void> ForwardingHandler::operator()(http::ResponseWriter& w, http::Request& r) const {
  ExchangeRecord x;
  stats_->exchangeStarted();
  CountingWriter counted(w, x);
  try {
    co_await forward(counted, r, x);
  } catch (...) {
    // A request-time fault ends this request only; it is measured all the
    // same, as a signing failure when it came while signing.
    if (x.signing) {
      stats_->countSigningFailure();
      x.failure = "signing";
    } else if (x.failure == nullptr) {
      x.failure = "internal";
    }
    finish(r, x);
    throw;
  }
  finish(r, x);
}

void ForwardingHandler::finish(const http::Request& r, const ExchangeRecord& x) const {
  const double seconds = secondsSince(x.start);
  stats_->exchangeEnded(seconds, x.bytesIn, x.bytesOut);
  if (config_->proxy.LoggerConfig.AccessLog && log::enabled(Level::Info))
    log::infof("%s", accessRecord(r, x, seconds).c_str());
}

// The road of a request: the gate, the outbound URL, signing, the exchange.
Task<void> ForwardingHandler::forward(http::ResponseWriter& w, http::Request& r, ExchangeRecord& x) const {
  if (!admitted(r, x)) {
    co_await answerEmpty(w, 401);
    co_return;
  }
  // The exchange's own request, built in place and never copied on the way.
  UpstreamRequest request;
  {
    Result<Url> target = targetFor(r.path);
    if (!target) {
      log::errorf("Error during request processing: %s", target.error().c_str());
      x.failure = "bad_path";
      stats_->countResponse(400);
      co_await answerEmpty(w, 400);
      co_return;
    }
    request.url = std::move(target).value();
  }
  request.method = r.method;
  x.signing = true;
  // The signer current when the request starts signs it, however long a
  // token renewal takes.
  const std::shared_ptr<const Signer> signer = signers_->current();
  std::optional<Token> token;
  if (config_->proxy.Sign.UseTokenHeader && holder_ != nullptr) {
    // A token due for renewal is renewed off the loop, which serves other
    // exchanges meanwhile; most requests find a valid one at once.
    token = holder_->validToken();
    if (!token) {
      Token renewed = co_await holder_->awaitToken();
      token = std::move(renewed);
    }
  }
  Result<void> signedOk = signRequest(r, request, *signer, token ? &*token : nullptr);
  x.signing = false;
  if (!signedOk) {
    // Signing and endpoint failures answer 5xx: metrics agents retry a write
    // on 5xx but drop it for good on any 4xx, so a passing fault would lose data.
    log::errorf("Error during request signing: %s", signedOk.error().c_str());
    stats_->countSigningFailure();
    x.failure = "signing";
    stats_->countResponse(500);
    HeaderMap headers;
    headers.set("Content-Type", "text/plain; charset=utf-8");
    co_await w.answer(500, headers, "Error during request signing.");
    co_return;
  }
  co_await exchange(w, r, x, request);
}

bool ForwardingHandler::gateOn() const { return !config_->proxy.Auth.Username.empty(); }

bool ForwardingHandler::admitted(const http::Request& r, ExchangeRecord& x) const {
  if (!gateOn()) return true;
  const Auth& auth = config_->proxy.Auth;
  std::string user;
  std::string password;
  // The user name is the client's text: cut short, so that a huge one cannot
  // flood the log, and escaped.
  if (!r.headers.has("Authorization") || !parseBasicAuth(r.headers.get("Authorization"), user, password)) {
    log::errorf("Basic auth is missing");
  } else if (!constantTimeEqual(user, auth.Username)) {
    log::errorf("Username provided is not correct: %s\n", printableCut(user, kLoggedUserBytes).c_str());
  } else if (!constantTimeEqual(password, auth.Password)) {
    log::errorf("Password provided is not correct for %s\n", printableCut(user, kLoggedUserBytes).c_str());
  } else {
    return true;
  }
  stats_->countAuthRefused();
  x.failure = "auth";
  return false;
}

Result<Url> ForwardingHandler::targetFor(const std::string& path) const {
  if (!lastTarget_ || lastTarget_->path != path) lastTarget_.emplace(path, buildUpstreamURL(config_->endpoint, path));
  return lastTarget_->url;
}

Result<void> ForwardingHandler::signRequest(const http::Request& r, UpstreamRequest& request, const Signer& signer,
                                            const Token* token) const {
  const ReverseProxyConfig& config = config_->proxy;
  OutboundRequest outbound;
  // The signed headers and the client's, without growing the list on the way.
  outbound.headers.reserve(kSignedHeadersAtMost + r.headers.entries().size());
  outbound.method = r.method;
  outbound.path = request.url.Path;
  outbound.rawQuery = request.url.RawQuery;
  auto signedOk = RequestSign(config, signedNames_, signer, holder_.get(), outbound, config.BasePath, *cache_, token);
  if (!signedOk) return Error{signedOk.error()};
  request.headers = std::move(outbound.headers);
  return Result<void>{};
}

Task<void> ForwardingHandler::exchange(http::ResponseWriter& w, http::Request& r, ExchangeRecord& x,
                                       UpstreamRequest& request) const {
  const ReverseProxyConfig& config = config_->proxy;
  // Taken before the client's headers go on, so it shows only what signing set.
  if (config.Client.Dump) {
    UpstreamRequest shown;
    shown.method = request.method;
    shown.url = request.url;
    shown.headers = maskedForDump(request.headers, signedNames_);
    log::infof("DUMP REQUEST:\n%s", dumpRequestHead(shown).c_str());
  }
  mergeClientHeaders(request.headers, std::move(r.headers), gateOn());
  if (config.Sign.UseRequestIdHeader) x.requestId = request.headers.get(signedNames_.requestId);

  std::optional<InboundBody> body;
  if (r.body != nullptr && r.body->present()) {
    body.emplace(*r.body, x);
    request.body = &*body;
  }
  // A client that leaves ends the exchange at once, and its connection.
  ExchangeCancel cancel;
  request.cancel = &cancel;
  r.onClientGone = [&cancel] { cancel.cancel(); };

  ClientSink sink(w, *stats_, x, config.Client.Dump);
  const Result<int, UpstreamError> result = co_await client_->perform(request, sink);
  r.onClientGone = nullptr;
  // A body the client broke (bad chunk framing, cut short) is its own fault,
  // not the endpoint's.
  const bool clientBroke = body && body->broke();
  if (sink.switched()) {
    log::errorf("Response error: endpoint switched protocols (101) without being asked to");
    stats_->countOutboundFailure(UpstreamFailure::Other);
    x.failure = "switched_protocols";
    stats_->countResponse(502);
    co_await answerEmpty(w, 502);
    co_return;
  }
  // An endpoint that failed after its head, before a byte of the answer
  // reached the client: the head is taken back and the client told.
  const bool headTakenBack =
      sink.head() && !result.ok() && !cancel.cancelled() && !x.clientWriteFailed && !clientBroke && w.retractHead();
  if (!sink.head() || headTakenBack) {
    if (cancel.cancelled()) {
      // Nobody is left to answer.
      x.failure = "client_gone";
      w.abort();
      co_return;
    }
    const int status = failureStatus(result, clientBroke, x);
    stats_->countResponse(status);
    co_await answerEmpty(w, status);
    co_return;
  }
  stats_->countResponse(sink.head()->status);
  // A failure while streaming cannot be reported any more; the truncated
  // answer is ended by closing the connection.
  if (result.ok()) {
    co_await w.finish();
  } else {
    if (x.clientWriteFailed || cancel.cancelled()) {
      x.failure = "client_gone";
    } else if (clientBroke) {
      x.failure = "client_body";
    } else {
      outboundFailed(result.error().kind, x);
    }
    w.abort();
  }
  const AnswerHead& answered = *sink.head();
  if (answerHeadDumped(config.Client.Dump, answered.status))
    log::infof("DUMP RESPONSE:\n%s", dumpResponseHead(answered.status, answered.reason, answered.headers).c_str());
}

int ForwardingHandler::failureStatus(const Result<int, UpstreamError>& result, bool clientBroke,
                                     ExchangeRecord& x) const {
  log::errorf("Response error: %s", result.ok() ? "no answer" : result.error().text.c_str());
  const UpstreamFailure reason = result.ok() ? UpstreamFailure::Other : result.error().kind;
  // A 5xx would have a body the client broke sent again as it is.
  if (clientBroke) {
    x.failure = "client_body";
    return 400;
  }
  outboundFailed(reason, x);
  // An endpoint that went quiet is the gateway's timeout; agents retry either.
  return reason == UpstreamFailure::Stalled ? 504 : 502;
}

void ForwardingHandler::outboundFailed(UpstreamFailure reason, ExchangeRecord& x) const {
  stats_->countOutboundFailure(reason);
  x.failure = upstreamFailureName(reason);
}

}  // namespace proxy
