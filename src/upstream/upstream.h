#pragma once
// The outbound HTTP client of one event loop: asynchronous Boost.Beast on the
// loop's own thread, a bounded keep-alive pool of connections per scheme,
// host, port and proxy, HTTP/1.1 only, TLS 1.2 to 1.3 with the peer and its
// host name always verified, the proxy for each request chosen by a
// ProxySelector made at start-up, bodies streamed both ways with back-pressure
// (a piece is read only after the previous one was written). One client per
// loop, owned by what serves on that loop: it is not safe to use from other
// threads. Its per-loop state (pool, path cache, DNS and TLS session caches)
// is handed out only as copies or owned connections, never as views, since
// the exchanges of a loop interleave at every await.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/headers.h"
#include "common/result.h"
#include "common/task.h"
#include "common/url.h"
#include "upstream/proxy_selector.h"

namespace proxy {

struct ReverseProxyConfig;

// The request body as the client pulls it, piece by piece.
class UpstreamBody {
 public:
  // Returned by read to abandon the exchange (the inbound body broke off).
  static constexpr size_t kAbort = static_cast<size_t>(-1);
  virtual ~UpstreamBody() = default;
  // Fills at most len bytes of buf with the next piece and gives their number,
  // 0 at the end, or kAbort.
  virtual Task<size_t> read(char* buf, size_t len) = 0;
  // True once every byte has been read: the end goes out with the last piece.
  virtual bool ended() const { return false; }
};

// Where the answer goes.
class UpstreamSink {
 public:
  virtual ~UpstreamSink() = default;
  // The endpoint's final head (status, reason phrase, every header in order,
  // repeated ones included), once, before any body byte. Interim 1xx answers
  // are not delivered. The body is delivered without its chunked framing, so
  // Transfer-Encoding keeps only the other codings (and is left out when
  // there are none), and a Content-Length beside a coding is left out; every
  // other header, hop-by-hop ones included, is as received. False abandons
  // the exchange.
  // Taken at once, without waiting (a sink that writes it on does so with
  // the first body piece).
  virtual bool onHead(int status, const std::string& reason, const HeaderMap& headers) = 0;
  // The body as it arrives, in pieces; the next piece is read only after this
  // returns. False abandons the exchange.
  virtual Task<bool> onBody(const char* data, size_t len) = 0;
};

// Lets the caller break off an exchange in flight from outside it (the
// inbound client went away): the exchange's connection is closed at once and
// perform() ends with an error. Only for use on the client's loop.
class ExchangeCancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_; }
  // Used by the client while an exchange runs: what closes its connection.
  void onCancel(std::function<void()> action);

 private:
  bool cancelled_ = false;
  std::function<void()> action_;
};

struct UpstreamRequest {
  std::string method;
  // Scheme, host, port, escaped path and query are taken from it; the
  // fragment and user information are never sent.
  Url url;
  // Sent as given, in order. Content-Length, Transfer-Encoding and Expect are
  // the client's own business (body framing) and are never taken from here.
  HeaderMap headers;
  // Null: the request has no body (POST, PUT and PATCH then carry
  // Content-Length: 0). Otherwise the body goes out chunked.
  UpstreamBody* body = nullptr;
  // Optional; see ExchangeCancel.
  ExchangeCancel* cancel = nullptr;
};

struct UpstreamOptions {
  // Connect time limit in seconds, covering the TCP connect, a proxy's
  // CONNECT and the TLS handshake; 0 leaves it to the operating system, a
  // negative value makes every connection attempt fail at once.
  int64_t connectTimeoutSeconds = 0;
  // IANA code points of the TLS 1.2 suites to offer; empty: OpenSSL's defaults.
  std::vector<uint16_t> cipherSuites;
  // Which proxy each request goes through; by default none.
  ProxySelector proxies;
  // Idle kept-alive connections kept per scheme, host, port and proxy.
  size_t idlePerKey = 64;
  // How long a kept-alive connection may idle before the loop closes it, so
  // that a quiet service does not hold connections its endpoint has given up
  // on. Zero: no limit, and no timer that would keep a loop that is run to
  // completion (the push client's) from ending; connections are still
  // checked when taken.
  std::chrono::steady_clock::duration idleTimeout{};
  // How long the endpoint may go without taking a byte of the request or
  // sending one of its answer before the exchange is given up (the
  // connection is closed). Zero: no limit.
  std::chrono::steady_clock::duration progressTimeout{};
};

// Why an exchange obtained no (whole) answer, set where it failed, for
// counting failures by kind:
// - Dns: the endpoint's (or proxy's) name did not resolve;
// - Connect: the TCP connect was refused or failed, or a proxy would not
//   open the way (its address, its CONNECT answer);
// - Tls: a TLS handshake failed (with the endpoint or a TLS proxy);
// - Reset: the peer went away (the stream ended, was cut or reset) while
//   the request was written or the answer read;
// - Timeout: the connect limit ran out (connect, CONNECT or TLS handshake);
// - Stalled: connected, but the endpoint then made no progress within the
//   progress limit (counted as a timeout too);
// - Other: anything else (a request that cannot be sent, a malformed or
//   oversized answer, a body that broke off, a cancelled exchange).
enum class UpstreamFailure { Connect, Dns, Tls, Reset, Timeout, Stalled, Other };
// "connect", "dns", "tls", "reset", "timeout" (Timeout and Stalled), "other".
const char* upstreamFailureName(UpstreamFailure failure);

// A failed exchange: its kind, and the text for the log.
struct UpstreamError {
  UpstreamFailure kind = UpstreamFailure::Other;
  std::string text;
};

class UpstreamClient {
 public:
  UpstreamClient(boost::asio::any_io_executor executor, UpstreamOptions options);
  // Client.Timeout and TLS.CipherSuites of the configuration; a serving
  // loop's client, whose idle connections close after 30 s.
  UpstreamClient(boost::asio::any_io_executor executor, const ReverseProxyConfig& config, ProxySelector proxies);
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Runs one exchange. Gives the endpoint's status when the whole answer was
  // passed on. Gives an error when the exchange did not complete: if onHead
  // has not been called, no answer was obtained (connection, DNS, TLS, proxy
  // or protocol failure, or cancelled); if onHead has been called, the body
  // broke off after the head. Its text reads like
  //   Post "https://host/path": <detail> Exceptions
  // thrown by the body or the sink are passed on after the connection is
  // dropped. A kept-alive connection found dead is replaced by a fresh one
  // only while no body byte has been taken from request.body.
  Task<Result<int, UpstreamError>> perform(const UpstreamRequest& request, UpstreamSink& sink);

  // Connections opened since start, and exchanges that reused a kept one.
  // Safe to read from any thread.
  uint64_t connectionsOpened() const;
  uint64_t connectionsReused() const;
  // Kept-alive connections idle in the pool now; only on the client's loop.
  size_t idleConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Head of a request as text for the log: request line (method, path and
// query, HTTP/1.1), Host line, headers sorted by name, each line ending in
// CR LF, then an empty line.
std::string dumpRequestHead(const UpstreamRequest& request);
// Head of a response: status line, headers sorted by name, empty line.
std::string dumpResponseHead(int status, std::string_view reason, const HeaderMap& headers);

}  // namespace proxy
