#pragma once
// The outbound HTTP client: one libcurl transfer per forwarded request, run on
// the caller's thread, HTTP/1.1 only, TLS 1.2 to 1.3 with the peer always
// verified, the proxy for each request chosen by a ProxySelector made at
// start-up, bodies streamed both ways. Built once at start-up and shared by every handler thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/headers.h"
#include "common/result.h"
#include "config/tls_ciphers.h"
#include "upstream/proxy_selector.h"

namespace proxy {

struct ReverseProxyConfig;

struct UpstreamRequest {
  // Returned by readBody to abandon the exchange (the inbound body broke off).
  static constexpr size_t kAbortBody = static_cast<size_t>(-1);

  std::string method;
  std::string url;
  // Sent as given, in order. Content-Length, Transfer-Encoding and Expect are
  // the client's own business (body framing) and are never taken from here.
  HeaderMap headers;
  // Fills at most len bytes of buf with the next piece of the body and gives
  // their number, 0 at the end, or kAbortBody. An exception thrown here ends
  // the exchange and leaves perform() unchanged. Null: the request has no body.
  // The body goes out chunked.
  std::function<size_t(char* buf, size_t len)> readBody;
};

struct UpstreamSink {
  // The endpoint's final head (status, reason phrase, every header in order,
  // repeated ones included), once, before any body byte. Interim 1xx answers
  // are not delivered. The body is delivered decoded from its transfer coding,
  // so Transfer-Encoding (and a Content-Length beside it) is left out; every
  // other header, hop-by-hop ones included, is as received. Return false to
  // abandon the exchange.
  std::function<bool(int status, const std::string& reason, const HeaderMap& headers)> onHead;
  // The body as it arrives, in pieces. Return false to abandon the exchange.
  std::function<bool(const char* data, size_t len)> onBody;
};

struct UpstreamOptions {
  // Connect time limit in seconds; 0 leaves it to the operating system, a
  // negative value makes every connection attempt fail at once.
  int64_t connectTimeoutSeconds = 0;
  // IANA code points of the TLS 1.2 suites to offer; empty: OpenSSL's defaults.
  std::vector<uint16_t> cipherSuites;
  // Which proxy each request goes through; by default none.
  ProxySelector proxies;
};

class UpstreamClient {
 public:
  explicit UpstreamClient(UpstreamOptions options);
  // Client.Timeout and TLS.CipherSuites of the configuration.
  UpstreamClient(const ReverseProxyConfig& config, ProxySelector proxies);
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Runs one exchange. Gives the endpoint's status when the whole answer was
  // passed on. Gives an error when the exchange did not complete: if onHead
  // has not been called, no answer was obtained (connection, TLS, proxy or
  // protocol failure) and the text reads like
  //   Post "https://host/path": <detail>
  // if onHead has been called, the body broke off after the head. Exceptions
  // thrown by the callbacks are passed on after the transfer is torn down.
  // Safe to call from many threads at once.
  Result<int> perform(const UpstreamRequest& request, const UpstreamSink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Head of a request as text for the log: request line (method, path and
// query, HTTP/1.1), Host line, headers sorted by name, each line ending in
// CR LF, then an empty line. Fails when the URL does not parse.
Result<std::string> dumpRequestHead(const UpstreamRequest& request);
// Head of a response: status line, headers sorted by name, empty line.
std::string dumpResponseHead(int status, std::string_view reason, const HeaderMap& headers);

}  // namespace proxy
