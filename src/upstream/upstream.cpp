#include "upstream/upstream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "common/base64.h"
#include "common/capped_read.h"
#include "common/eager_io.h"
#include "common/field_names.h"
#include "common/strings.h"
#include "common/url.h"
#include "config/models.h"
#include "upstream/connection_pool.h"
#include "upstream/dns_cache.h"
#include "upstream/fixed_length_body.h"
#include "upstream/relay_buffer.h"
#include "upstream/tls_client_context.h"

namespace proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Conn = UpstreamConnection;
using SteadyClock = std::chrono::steady_clock;

void ExchangeCancel::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (action_) action_();
}

void ExchangeCancel::onCancel(std::function<void()> action) { action_ = std::move(action); }

namespace {

constexpr ReadLimits kAnswerLimits = UpstreamConnection::kAnswerLimits;
constexpr std::string_view kCancelled = "the exchange was cancelled";
// The progress limit ran out: the endpoint took nothing or sent nothing.
constexpr const char* kStalled = "the endpoint made no progress (i/o timeout)";

// "POST" -> "Post", the way error texts name the operation.
std::string operationName(std::string_view method) {
  std::string op = toLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// The host lower case and the scheme's port where none is given.
HostPort splitHost(const std::string& hostport, std::string_view scheme) {
  HostPort out = hostAndPort(hostport, scheme == "https" ? "443" : "80");
  out.host = toLower(out.host);
  return out;
}

// A dial the connect limit ended (or had ended before it began).
std::string dialTimeoutText(const HostPort& peer) { return "dial tcp " + peer.text() + ": i/o timeout"; }

// The proxy a request goes through, as the selector named it.
struct ProxyHop {
  bool tls = false;
  HostPort at;
  std::string authorization;  // "Basic ..." from the URL's user information
};

// A proxy that cannot be used fails the way a proxy that cannot be reached does.
UpstreamError proxyFailure(std::string detail) {
  return {UpstreamFailure::Connect, "proxyconnect tcp: " + std::move(detail)};
}

Result<ProxyHop, UpstreamError> parseProxy(const std::string& text) {
  // A proxy named without a scheme is an HTTP proxy.
  auto url = parseUrl(text.find("://") == std::string::npos ? "http://" + text : text);
  if (!url) return proxyFailure(url.error());
  if (url->Scheme != "http" && url->Scheme != "https")
    return proxyFailure("unsupported proxy scheme " + quoted(url->Scheme));
  if (url->Host.empty()) return proxyFailure("no host in proxy URL");
  ProxyHop hop;
  hop.tls = url->Scheme == "https";
  hop.at = splitHost(url->Host, url->Scheme);
  if (url->HasUser) {
    size_t colon = url->User.find(':');
    auto user = unescapePath(url->User.substr(0, colon));
    auto pass = unescapePath(colon == std::string::npos ? std::string() : url->User.substr(colon + 1));
    if (!user || !pass) return proxyFailure("invalid user information in proxy URL");
    hop.authorization = "Basic " + base64Std(*user + ":" + *pass);
  }
  return hop;
}

bool isEndOfStream(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::ssl::error::stream_truncated;
}

// A write or read that failed: the peer went away (the stream ended, was
// reset, or stopped inside a message), or something else went wrong.
UpstreamFailure streamFailure(const boost::system::error_code& ec) {
  return isEndOfStream(ec) || ec == http::error::partial_message ? UpstreamFailure::Reset : UpstreamFailure::Other;
}

// Closes the exchange's connection when the caller cancels it, for as long
// as this lives.
class CancelHook {
 public:
  explicit CancelHook(ExchangeCancel* cancel) : cancel_(cancel) {}
  ~CancelHook() {
    if (cancel_) cancel_->onCancel(nullptr);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  void watch(Conn* conn) {
    if (cancel_) cancel_->onCancel([conn] { conn->close(); });
  }

 private:
  ExchangeCancel* cancel_;
};

// What one attempt on one connection came to.
struct Outcome {
  enum class Kind { Done, Retry, Failed } kind = Kind::Done;
  UpstreamError error;  // why it did not succeed; the text is the detail only
  int status = 0;
  bool keep = false;
};

// The state of one exchange that outlives a retried attempt.
struct Exchange {
  const UpstreamRequest* request = nullptr;
  UpstreamSink* sink = nullptr;
  std::string_view method;  // the request's own
  // The escaped path as sent: a copy of its own, as the client's path cache
  // changes while this exchange waits.
  std::string path;
  std::chrono::steady_clock::duration progressLimit{};  // zero: none
  bool isHead = false;
  bool absoluteForm = false;  // plain HTTP through a proxy
  const ProxyHop* hop = nullptr;
  const FixedLengthBody* fixed = nullptr;
  UpstreamBody* body = nullptr;  // null for none (HEAD never sends one)
  bool firstRead = false;        // the first piece(s) were read
  size_t held = 0;               // bytes of them in the relay buffer
  bool ended = false;            // the body ended within them
  bool bodyTaken = false;        // bytes were taken that are no longer held
  bool answerStarted = false;    // a head (interim or final) arrived
  bool headDelivered = false;
};

// The line before a chunk: its size in hex, then CRLF.
size_t chunkSizeLine(char (&line)[24], size_t n) {
  char* end = std::to_chars(line, line + 20, n, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return static_cast<size_t>(end - line);
}

void buildHead(std::string& h, const Exchange& x) {
  using namespace std::string_view_literals;
  const UpstreamRequest& r = *x.request;
  // Written in one go into a buffer sized first (reused between requests on
  // the connection).
  size_t size = 128 + x.method.size() + x.path.size() + r.url.RawQuery.size() + 2 * r.url.Host.size();
  for (const auto& [name, value] : r.headers.entries()) size += name.size() + value.size() + 4;
  if (x.absoluteForm) size += x.hop->authorization.size();
  PieceWriter w(h, size);
  w << x.method << ' ';
  if (x.absoluteForm) w << "http://"sv << r.url.Host;
  w << (x.path.empty() ? "/"sv : std::string_view(x.path));
  if (!r.url.RawQuery.empty()) w << '?' << r.url.RawQuery;
  w << " HTTP/1.1\r\n"sv;
  if (!r.headers.has("Host")) w << "Host: "sv << r.url.Host << "\r\n"sv;
  for (const auto& [name, value] : r.headers.entries()) {
    if (name == "Content-Length"sv || name == "Transfer-Encoding"sv || name == "Expect"sv) continue;
    w << name << (value.empty() ? ":"sv : ": "sv) << value << "\r\n"sv;
  }
  if (x.absoluteForm && !x.hop->authorization.empty())
    w << "Proxy-Authorization: "sv << x.hop->authorization << "\r\n"sv;
  if (x.body != nullptr) {
    if (x.fixed != nullptr) {
      w << "Content-Length: "sv;
      w.number(x.fixed->length()) << "\r\n"sv;
    } else {
      w << "Transfer-Encoding: chunked\r\n"sv;
    }
  } else if (x.method == "POST"sv || x.method == "PUT"sv || x.method == "PATCH"sv) {
    w << "Content-Length: 0\r\n"sv;
  }
  w << "\r\n"sv;
}

// The codings of the answer's Transfer-Encoding fields, in order, empty list
// elements skipped (as the parser skips them too): how many are chunked, and
// the others as one list.
struct TransferCodings {
  bool field = false;  // a Transfer-Encoding field came, even an empty one
  bool any = false;    // and it named a coding
  size_t chunked = 0;
  std::string others;
};
TransferCodings transferCodings(const std::vector<HeaderMap::Entry>& fields) {
  TransferCodings out;
  for (const auto& [name, value] : fields) {
    if (!beast::iequals(name, "Transfer-Encoding")) continue;
    out.field = true;
    for (std::string_view coding : headerListElements(value)) {
      out.any = true;
      if (beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked")) {
        ++out.chunked;
      } else {
        out.others.append(out.others.empty() ? "" : ", ").append(coding);
      }
    }
  }
  return out;
}

// The answer parser, keeping the head's fields as they came: in order, repeats
// in place (Beast's own field list groups repeats together), names canonical.
// Fields past kAnswerLimits.fields end the answer: a head of a million tiny
// fields would cost far more than its bytes. Trailer fields are dropped.
class AnswerParser final : public http::response_parser<http::buffer_body> {
 public:
  std::vector<HeaderMap::Entry> fields;

 private:
  void on_field_impl(http::field known, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    ec = {};
    if (is_header_done()) return;
    if (fields.size() >= kAnswerLimits.fields) {
      ec = makeError(LimitError::TooManyFields);
      return;
    }
    // Room for a usual head at once rather than growing four times.
    if (fields.empty()) fields.reserve(16);
    fields.emplace_back(canonicalFieldName(known, std::string_view(name.data(), name.size())),
                        std::string(value.data(), value.size()));
  }
};

template <class Stream>
Task<boost::system::error_code> writeAll(Stream& s, Conn& c, std::span<const net::const_buffer> buffers) {
  if constexpr (std::is_same_v<Stream, Conn::Tcp>) {
    boost::system::error_code ec;
    auto rest = writeAtOnce(c.tcp.socket(), buffers, ec);
    if (rest) {
      co_await net::async_write(s, *rest, net::redirect_error(net::use_awaitable, ec));
    }
    co_return ec;
  } else {
    boost::system::error_code ec;
    co_await net::async_write(s, buffers, net::redirect_error(net::use_awaitable, ec));
    co_return ec;
  }
}

Outcome failed(UpstreamFailure kind, std::string detail) {
  return Outcome{Outcome::Kind::Failed, {kind, std::move(detail)}, 0, false};
}

// Reads the first body piece, and a second when the first left room, so a
// body that ends within them is held whole and can be sent again.
Task<bool> readFirstPieces(Exchange& x, Conn& c) {
  x.firstRead = true;
  char* buf = c.up.data();
  size_t n = co_await x.body->read(buf, Conn::kRelayBytes);
  if (n == UpstreamBody::kAbort || n > Conn::kRelayBytes) co_return false;
  const auto complete = [&](size_t got) { return (x.fixed != nullptr && got >= x.fixed->length()) || x.body->ended(); };
  if (n == 0 || complete(n)) {
    x.ended = true;
  } else if (n < Conn::kRelayBytes) {
    size_t m = co_await x.body->read(buf + n, Conn::kRelayBytes - n);
    if (m == UpstreamBody::kAbort || m > Conn::kRelayBytes - n) co_return false;
    n += m;
    x.ended = m == 0 || complete(n);
  }
  x.held = n;
  if (!x.ended) x.bodyTaken = true;
  co_return true;
}

template <class Stream>
Task<Outcome> runExchange(Stream& s, Conn& c, Exchange& x) {
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLast = "0\r\n\r\n";
  static constexpr std::string_view kCrlfLast = "\r\n0\r\n\r\n";
  const bool chunked = x.body != nullptr && x.fixed == nullptr;

  buildHead(c.head, x);
  if (x.body != nullptr && !x.firstRead) {
    const bool read = co_await readFirstPieces(x, c);
    if (!read) co_return failed(UpstreamFailure::Other, "the request body broke off");
  }

  // The head and the first piece in one write.
  char sizeLine[24];
  std::array<net::const_buffer, 4> out;
  size_t count = 0;
  out[count++] = net::buffer(c.head);
  if (x.held > 0) {
    if (chunked) out[count++] = net::buffer(sizeLine, chunkSizeLine(sizeLine, x.held));
    out[count++] = net::buffer(c.up.data(), x.held);
    if (chunked) out[count++] = net::buffer(x.ended ? kCrlfLast : kCrlf);
  } else if (chunked && x.ended) {
    out[count++] = net::buffer(kLast);
  }
  c.expectProgress(x.progressLimit);
  const auto written = co_await writeAll(s, c, std::span(out.data(), count));
  c.progress.clear();
  if (c.timedOut) co_return failed(UpstreamFailure::Stalled, std::string("write: ") + kStalled);
  if (auto ec = written) {
    if (isEndOfStream(ec))
      co_return Outcome{Outcome::Kind::Retry, {UpstreamFailure::Reset, "write: " + ec.message()}, 0, false};
    co_return failed(streamFailure(ec), "write: " + ec.message());
  }

  // The rest of the body, a piece at a time.
  uint64_t sent = x.held;
  LoopTurns bodyTurns = LoopTurns::perBodyBytes();
  size_t lastPiece = x.held;
  {
    // Its pages, if it grows long, go back when it has gone, before the
    // answer is awaited.
    RelayBuffer up(c.up.data(), c.up.size(), Conn::kLongBodyAfter, Conn::kLongRelayBytes);
    up.filled(x.held);
    while (x.body != nullptr && !x.ended) {
      if (bodyTurns.due(lastPiece)) {
        co_await giveLoopATurn(s.get_executor());
      }
      size_t n = co_await x.body->read(up.data(), up.size());
      if (n == UpstreamBody::kAbort || n > up.size())
        co_return failed(UpstreamFailure::Other, "the request body broke off");
      lastPiece = n;
      x.bodyTaken = true;
      sent += n;
      x.ended = n == 0 || (x.fixed != nullptr && sent >= x.fixed->length()) || x.body->ended();
      count = 0;
      if (n > 0) {
        if (chunked) out[count++] = net::buffer(sizeLine, chunkSizeLine(sizeLine, n));
        out[count++] = net::buffer(up.data(), n);
        if (chunked) out[count++] = net::buffer(x.ended ? kCrlfLast : kCrlf);
      } else if (chunked) {
        out[count++] = net::buffer(kLast);
      }
      if (count == 0) break;
      c.expectProgress(x.progressLimit);
      const auto written = co_await writeAll(s, c, std::span(out.data(), count));
      c.progress.clear();
      if (c.timedOut) co_return failed(UpstreamFailure::Stalled, std::string("write: ") + kStalled);
      if (written) co_return failed(streamFailure(written), "write: " + written.message());
      if (!x.ended) up.filled(n);
    }
  }

  // The answer: interim heads are read past, the final one delivered.
  std::optional<AnswerParser> parser;
  boost::system::error_code ec;
  int status = 0;
  size_t headBytes = 0;
  for (;;) {
    parser.emplace();
    parser->body_limit(std::numeric_limits<uint64_t>::max());
    parser->header_limit(static_cast<uint32_t>(kAnswerLimits.head));
    if (x.isHead) parser->skip(true);
    // The limit runs afresh for each read: bytes that keep coming are progress.
    const auto rearm = [&c, &x] { c.expectProgress(x.progressLimit); };
    headBytes = co_await readHead(s, c.buffer, *parser, kAnswerLimits, ec, rearm);
    c.progress.clear();
    if (c.timedOut) co_return failed(UpstreamFailure::Stalled, std::string("awaiting the answer: ") + kStalled);
    if (ec) {
      if (!x.answerStarted && !parser->got_some() && c.buffer.size() == 0 && isEndOfStream(ec))
        co_return Outcome{Outcome::Kind::Retry, {UpstreamFailure::Reset, "empty reply from server"}, 0, false};
      co_return failed(streamFailure(ec), "malformed HTTP response: " + ec.message());
    }
    x.answerStarted = true;
    status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  auto& msg = parser->get();
  {
    // The body is handed on without its chunked framing, so that coding is
    // no longer true of it; any other coding still is (and a length sent
    // beside a coding never was).
    // Chunked anywhere but last, or twice, leaves the body's end unknown:
    // such an answer is refused.
    TransferCodings codings = transferCodings(parser->fields);
    if (codings.chunked != (parser->chunked() ? 1u : 0u))
      co_return failed(UpstreamFailure::Other, "malformed HTTP response: chunked is not the last transfer coding");
    // The head is the sink's now; nothing of it stays with the parser.
    std::vector<HeaderMap::Entry> fields = std::exchange(parser->fields, {});
    HeaderMap headers;
    if (!codings.field) {
      headers = HeaderMap::ofCanonical(std::move(fields));
    } else {
      std::string declared = std::move(codings.others);
      headers.reserve(fields.size());
      for (auto& [name, value] : fields) {
        if (beast::iequals(name, "Transfer-Encoding")) {
          if (!declared.empty()) headers.addCanonical(std::move(name), std::exchange(declared, std::string()));
          continue;
        }
        if (codings.any && beast::iequals(name, "Content-Length")) continue;
        headers.addCanonical(std::move(name), std::move(value));
      }
    }
    x.headDelivered = true;
    const bool taken = x.sink->onHead(status, std::string(msg.reason().data(), msg.reason().size()), headers);
    if (!taken) co_return failed(UpstreamFailure::Other, "the answer was abandoned by its receiver");
  }
  // After a protocol switch the connection no longer speaks HTTP.
  if (status == 101) co_return Outcome{Outcome::Kind::Done, {}, status, false};

  // A body of known length is read straight into the relay buffer once the
  // read buffer holds none of it (readsDirect), never past its end: bytes an
  // endpoint sends beyond it stay unread, and a kept connection is looked at
  // for such bytes before its next use.
  // On plain TCP, once a read has filled a piece, the next piece of a long
  // answer is mostly there by the time this one has gone to the client: it
  // is tried at once, as writes are (a miss costs one more recv, as the
  // awaited read tries once more before it waits).
  std::optional<uint64_t> unparsed;
  LoopTurns answerTurns = LoopTurns::perBodyBytes();
  size_t lastAnswerPiece = 0;
  RelayBuffer down(c.down.data(), c.down.size(), Conn::kLongBodyAfter, Conn::kLongRelayBytes);
  bool streaming = false;
  while (!parser->is_done() && !(unparsed && *unparsed == 0)) {
    if (answerTurns.due(lastAnswerPiece)) {
      co_await giveLoopATurn(s.get_executor());
    }
    size_t got = 0;
    bool grow = false;
    if (readsDirect(unparsed, *parser, c.buffer)) {
      const auto want = static_cast<size_t>(std::min<uint64_t>(down.size(), *unparsed));
      c.expectProgress(x.progressLimit);
      bool atOnce = false;
      if constexpr (std::is_same_v<Stream, Conn::Tcp>) {
        static_assert(std::is_same_v<std::remove_reference_t<decltype(c.tcp.socket())>, net::ip::tcp::socket>,
                      "readAtOnce reads at once only from a plain socket");
        if (streaming) atOnce = readAtOnce(c.tcp.socket(), net::buffer(down.data(), want), got, ec);
      }
      if (!atOnce) {
        got = co_await s.async_read_some(net::buffer(down.data(), want), net::redirect_error(net::use_awaitable, ec));
      }
      streaming = got == want;
      c.progress.clear();
      *unparsed -= got;
      // Only here can reads fill long pieces: a TLS read ends with its
      // record, and the parser takes no more than one read at a time.
      if constexpr (std::is_same_v<Stream, Conn::Tcp>) grow = *unparsed > 0;
      if (ec == net::error::eof) ec = http::error::partial_message;
    } else {
      msg.body().data = down.data();
      msg.body().size = down.size();
      msg.body().more = true;
      const auto rearm = [&c, &x] { c.expectProgress(x.progressLimit); };
      co_await readBodySome(s, c.buffer, *parser, headBytes, kAnswerLimits, ec, rearm);
      c.progress.clear();
      if (ec == http::error::need_buffer) ec = {};
      got = down.size() - msg.body().size;
    }
    if (c.timedOut) co_return failed(UpstreamFailure::Stalled, std::string("reading the answer: ") + kStalled);
    if (ec) co_return failed(streamFailure(ec), "reading the answer: " + ec.message());
    lastAnswerPiece = got;
    if (got > 0) {
      const bool taken = co_await x.sink->onBody(down.data(), got);
      if (!taken) co_return failed(UpstreamFailure::Other, "the answer was abandoned by its receiver");
    }
    if (grow) down.filled(got);
  }
  co_return Outcome{Outcome::Kind::Done, {}, status, parser->keep_alive() && c.buffer.size() == 0};
}

}  // namespace

struct UpstreamClient::Impl {
  Impl(net::any_io_executor ex, UpstreamOptions opts)
      : executor(std::move(ex)),
        options(std::move(opts)),
        tls(options.cipherSuites),
        dns(executor),
        pool(executor, options.idlePerKey, options.idleTimeout) {}

  // TCP (and TLS, and a proxy's CONNECT) up to the point where the request
  // can be written; the connect limit covers all of it.
  Task<Result<void, UpstreamError>> connect(Conn& c, const HostPort& endpoint, bool endpointTls, const ProxyHop* hop);
  template <class Stream>
  Task<Result<void, UpstreamError>> handshake(Stream& s, SSL* ssl, const HostPort& peer, const std::string& sessionKey);
  template <class Stream>
  Task<Result<void, UpstreamError>> openTunnel(Stream& s, Conn& c, const HostPort& endpoint, const ProxyHop& hop);

  Task<Outcome> exchange(Conn& c, Exchange& x) {
    Outcome outcome;
    if (c.inner) {
      outcome = co_await runExchange(*c.inner, c, x);
    } else if (c.outer) {
      outcome = co_await runExchange(*c.outer, c, x);
    } else {
      // Writes go out at once when the kernel has room (writeAll); the
      // answer's head is awaited on the loop, since it is seldom there the
      // moment its request has been written and a read tried first would
      // mostly fail.
      outcome = co_await runExchange(c.tcp, c, x);
    }
    co_return outcome;
  }

  // The escaped path of a URL, kept for the last one: a loop's requests
  // nearly all go to one path, and working it out validates and unescapes
  // the raw path. Given as a copy: another exchange on this loop replaces
  // the kept one while the caller awaits.
  std::string escapedPath(const Url& url) {
    if (!lastPath || lastPath->path != url.Path || lastPath->rawPath != url.RawPath)
      lastPath = EscapedPath{url.Path, url.RawPath, url.escapedPath()};
    return lastPath->escaped;
  }

  // Where a URL's requests go: its host and port, and the pool's key for a
  // direct connection there, kept for the last scheme and host. Given as
  // copies, like the path.
  struct Endpoint {
    HostPort at;
    std::string key;
  };
  Endpoint endpointOf(const Url& url) {
    if (!lastEndpoint || lastEndpoint->scheme != url.Scheme || lastEndpoint->host != url.Host) {
      HostPort at = splitHost(url.Host, url.Scheme);
      std::string key = url.Scheme + "://" + at.text();
      lastEndpoint = KnownEndpoint{url.Scheme, url.Host, Endpoint{std::move(at), std::move(key)}};
    }
    return lastEndpoint->endpoint;
  }
  struct KnownEndpoint {
    std::string scheme;
    std::string host;
    Endpoint endpoint;
  };
  std::optional<KnownEndpoint> lastEndpoint;

  struct EscapedPath {
    std::string path;
    std::string rawPath;
    std::string escaped;
  };
  std::optional<EscapedPath> lastPath;
  net::any_io_executor executor;
  UpstreamOptions options;
  TlsClientContext tls;
  DnsCache dns;
  ConnectionPool pool;
  // Read by the metrics scrape on another thread.
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> reused{0};
};

template <class Stream>
Task<Result<void, UpstreamError>> UpstreamClient::Impl::handshake(Stream& s, SSL* ssl, const HostPort& peer,
                                                                  const std::string& sessionKey) {
  if (!tls.prepare(ssl, peer.host, sessionKey))
    co_return UpstreamError{UpstreamFailure::Tls, tlsFailureText(nullptr, "cannot set the peer's name")};
  boost::system::error_code ec;
  co_await s.async_handshake(net::ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return UpstreamError{UpstreamFailure::Timeout, "net/http: TLS handshake timeout"};
  if (ec) co_return UpstreamError{UpstreamFailure::Tls, tlsFailureText(ssl, ec.message())};
  tls.remember(ssl, sessionKey);
  co_return Result<void, UpstreamError>{};
}

template <class Stream>
Task<Result<void, UpstreamError>> UpstreamClient::Impl::openTunnel(Stream& s, Conn& c, const HostPort& endpoint,
                                                                   const ProxyHop& hop) {
  const std::string target = endpoint.text();
  c.head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!hop.authorization.empty()) c.head += "Proxy-Authorization: " + hop.authorization + "\r\n";
  c.head += "\r\n";
  boost::system::error_code ec;
  co_await net::async_write(s, net::buffer(c.head), net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return proxyFailure(ec.message());
  // The answer to a CONNECT has no body, whatever its head says.
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  co_await http::async_read_header(s, c.buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return UpstreamError{UpstreamFailure::Timeout, "proxyconnect tcp: i/o timeout"};
  if (ec) co_return proxyFailure(ec.message());
  const int status = parser.get().result_int();
  if (status / 100 != 2)
    co_return UpstreamError{UpstreamFailure::Connect, "CONNECT tunnel failed, response " + std::to_string(status)};
  if (c.buffer.size() != 0) co_return proxyFailure("the proxy sent bytes after its answer");
  co_return Result<void, UpstreamError>{};
}

Task<Result<void, UpstreamError>> UpstreamClient::Impl::connect(Conn& c, const HostPort& endpoint, bool endpointTls,
                                                                const ProxyHop* hop) {
  const HostPort& first = hop ? hop->at : endpoint;
  const int64_t seconds = options.connectTimeoutSeconds;
  const auto deadline = seconds > 0 ? SteadyClock::now() + std::chrono::seconds(std::min<int64_t>(seconds, 1LL << 31))
                                    : SteadyClock::time_point::max();
  auto addresses = co_await dns.resolve(first.host, first.port, deadline);
  if (!addresses)
    co_return UpstreamError{UpstreamFailure::Dns, "dial tcp: lookup " + first.host + ": " + addresses.error()};
  if (deadline != SteadyClock::time_point::max()) c.tcp.expires_at(deadline);
  boost::system::error_code ec;
  co_await c.tcp.async_connect(*addresses, net::redirect_error(net::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return UpstreamError{UpstreamFailure::Timeout, dialTimeoutText(first)};
  if (ec) co_return UpstreamError{UpstreamFailure::Connect, "dial tcp " + first.text() + ": connect: " + ec.message()};
  c.tcp.socket().set_option(net::ip::tcp::no_delay(true), ec);
  // Writes, and a streaming answer's reads, are tried at once and wait only
  // for what the kernel does not have: on a blocking socket they would hold
  // the loop's thread.
  c.tcp.socket().non_blocking(true, ec);
  if (ec) co_return UpstreamError{UpstreamFailure::Connect, "dial tcp " + first.text() + ": " + ec.message()};

  if (hop && hop->tls) {
    c.outer = std::make_unique<Conn::Tls>(c.tcp, tls.context());
    auto done = co_await handshake(*c.outer, c.outer->native_handle(), hop->at, "proxy " + hop->at.text());
    if (!done) co_return UpstreamError{done.error().kind, "proxyconnect tcp: " + done.error().text};
  }
  if (hop && endpointTls) {
    Result<void, UpstreamError> tunnel;
    if (c.outer) {
      tunnel = co_await openTunnel(*c.outer, c, endpoint, *hop);
    } else {
      tunnel = co_await openTunnel(c.tcp, c, endpoint, *hop);
    }
    if (!tunnel) co_return tunnel;
  }
  if (endpointTls) {
    Result<void, UpstreamError> done;
    if (c.outer) {
      c.inner = std::make_unique<Conn::TlsInTls>(*c.outer, tls.context());
      done = co_await handshake(*c.inner, c.inner->native_handle(), endpoint, c.key);
    } else {
      c.outer = std::make_unique<Conn::Tls>(c.tcp, tls.context());
      done = co_await handshake(*c.outer, c.outer->native_handle(), endpoint, c.key);
    }
    if (!done) co_return done;
  }
  c.tcp.expires_never();
  co_return Result<void, UpstreamError>{};
}

namespace {
// A serving loop's idle outbound connections close after this long.
constexpr auto kServiceIdleTimeout = std::chrono::seconds(30);
}  // namespace

UpstreamClient::UpstreamClient(net::any_io_executor executor, UpstreamOptions options)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(options))) {}

UpstreamClient::UpstreamClient(net::any_io_executor executor, const ReverseProxyConfig& config, ProxySelector proxies)
    : UpstreamClient(std::move(executor), UpstreamOptions{.connectTimeoutSeconds = config.Client.Timeout,
                                                          .cipherSuites = config.TLS.CipherSuites,
                                                          .proxies = std::move(proxies),
                                                          .idleTimeout = kServiceIdleTimeout,
                                                          .progressTimeout = std::chrono::seconds(std::clamp<int64_t>(
                                                              config.Client.ResponseTimeout, 0, int64_t{1} << 31))}) {}

UpstreamClient::~UpstreamClient() = default;

uint64_t UpstreamClient::connectionsOpened() const { return impl_->opened.load(std::memory_order_relaxed); }
uint64_t UpstreamClient::connectionsReused() const { return impl_->reused.load(std::memory_order_relaxed); }

size_t UpstreamClient::idleConnections() const { return impl_->pool.idleCount(); }

Task<Result<int, UpstreamError>> UpstreamClient::perform(const UpstreamRequest& request, UpstreamSink& sink) {
  Impl& impl = *impl_;
  const std::string_view method = request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
  // Error texts end up in the log: never with the URL's password.
  auto fail = [&](UpstreamError error) {
    error.text = operationName(method) + " " + quoted(maskUrlPassword(request.url.toString())) + ": " + error.text;
    return error;
  };
  // A request that cannot be sent as it is.
  auto refuse = [&](std::string detail) { return fail({UpstreamFailure::Other, std::move(detail)}); };

  if (!isHttpToken(method)) co_return refuse("net/http: invalid method " + quoted(method));
  for (const auto& [name, value] : request.headers.entries()) {
    if (!isHttpToken(name)) co_return refuse("net/http: invalid header field name " + quoted(name));
    if (!isValidFieldValue(value)) co_return refuse("net/http: invalid header field value for " + quoted(name));
  }
  const Url& url = request.url;
  if (url.Scheme != "http" && url.Scheme != "https")
    co_return refuse("unsupported protocol scheme " + quoted(url.Scheme));
  if (url.Host.empty()) co_return refuse("http: no Host in request URL");
  const bool endpointTls = url.Scheme == "https";
  Impl::Endpoint known = impl.endpointOf(url);
  const HostPort endpoint = std::move(known.at);
  std::string key = std::move(known.key);

  const std::string proxyText =
      impl.options.proxies.direct() ? std::string() : impl.options.proxies.select(url.requestUrl());
  std::optional<ProxyHop> hop;
  if (!proxyText.empty()) {
    auto parsed = parseProxy(proxyText);
    if (!parsed) co_return fail(parsed.error());
    hop = std::move(*parsed);
  }
  if (impl.options.connectTimeoutSeconds < 0) {
    // A connect limit already spent: fail as a timed-out dial, without dialling.
    co_return fail({UpstreamFailure::Timeout, dialTimeoutText(hop ? hop->at : endpoint)});
  }
  const auto cancelled = [&] { return request.cancel != nullptr && request.cancel->cancelled(); };
  const auto cancelledError = [&] { return fail({UpstreamFailure::Other, std::string(kCancelled)}); };
  if (cancelled()) co_return cancelledError();

  Exchange x;
  x.request = &request;
  x.sink = &sink;
  x.method = method;
  x.path = impl.escapedPath(url);
  x.progressLimit = impl.options.progressTimeout;
  x.isHead = method == "HEAD";
  x.hop = hop ? &*hop : nullptr;
  x.absoluteForm = hop && !endpointTls;
  x.body = x.isHead ? nullptr : request.body;
  x.fixed = dynamic_cast<const FixedLengthBody*>(x.body);

  if (hop) {
    key += " via ";
    key += proxyText;
  }

  CancelHook hook(request.cancel);
  std::string carried;  // held body bytes moving to a fresh connection
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = attempt == 0 ? impl.pool.take(key) : nullptr;
    const bool reused = conn != nullptr;
    if (reused) {
      ++impl.reused;
      hook.watch(conn.get());
    } else {
      conn = std::make_unique<Conn>(impl.executor, key);
      hook.watch(conn.get());
      auto ready = co_await impl.connect(*conn, endpoint, endpointTls, x.hop);
      if (cancelled()) co_return cancelledError();
      if (!ready) co_return fail(ready.error());
      ++impl.opened;
      if (!carried.empty()) std::memcpy(conn->up.data(), carried.data(), carried.size());
    }
    conn->exchangeEnded = false;
    Outcome out = co_await impl.exchange(*conn, x);
    if (cancelled()) co_return cancelledError();
    if (out.kind == Outcome::Kind::Retry && reused && !x.bodyTaken && !x.answerStarted) {
      // A kept connection the peer had closed meanwhile: once more on a new one.
      carried.assign(conn->up.data(), x.held);
      continue;
    }
    if (out.kind != Outcome::Kind::Done) co_return fail(std::move(out.error));
    // Kept or not, the session serves the next connection's handshake (a
    // TLS 1.3 ticket arrives only after the handshake, so it is taken now).
    if (SSL* ssl = conn->endpointSsl()) impl.tls.remember(ssl, key);
    conn->exchangeEnded = true;
    if (out.keep) impl.pool.put(std::move(conn));
    co_return out.status;
  }
}

const char* upstreamFailureName(UpstreamFailure failure) {
  switch (failure) {
    case UpstreamFailure::Connect:
      return "connect";
    case UpstreamFailure::Dns:
      return "dns";
    case UpstreamFailure::Tls:
      return "tls";
    case UpstreamFailure::Reset:
      return "reset";
    case UpstreamFailure::Timeout:
    case UpstreamFailure::Stalled:
      return "timeout";
    case UpstreamFailure::Other:
      return "other";
  }
  return "other";
}

namespace {
// The most of an answer's head a dump shows.
constexpr size_t kDumpedHeadBytes = 16 * 1024;

std::string dumpValue(std::string_view value) {
  std::string v(value);
  std::replace(v.begin(), v.end(), '\r', ' ');
  std::replace(v.begin(), v.end(), '\n', ' ');
  return std::string(trimSpace(v));
}

void dumpHeaders(std::string& out, const HeaderMap& headers, bool skipFraming) {
  std::vector<HeaderMap::Entry> sorted = headers.entries();
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : sorted) {
    if (skipFraming && (name == "Host" || name == "Transfer-Encoding" || name == "Trailer")) continue;
    out += name + ": " + dumpValue(value) + "\r\n";
  }
}
}  // namespace

std::string dumpRequestHead(const UpstreamRequest& request) {
  std::string target = request.url.escapedPath();
  if (target.empty()) target = "/";
  if (!request.url.RawQuery.empty()) target += "?" + request.url.RawQuery;
  std::string out = (request.method.empty() ? std::string("GET") : request.method) + " " + target + " HTTP/1.1\r\n";
  out += "Host: " + request.url.Host + "\r\n";
  dumpHeaders(out, request.headers, true);
  return out + "\r\n";
}

std::string dumpResponseHead(int status, std::string_view reason, const HeaderMap& headers) {
  std::string out = formatString("HTTP/1.1 %03d", status);
  if (!reason.empty()) out += " " + std::string(reason);
  out += "\r\n";
  dumpHeaders(out, headers, false);
  // An endpoint decides how large its head is: the log line is not.
  if (out.size() > kDumpedHeadBytes) {
    out.resize(kDumpedHeadBytes);
    out += "...(cut)\r\n";
  }
  return out + "\r\n";
}

}  // namespace proxy
