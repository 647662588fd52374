#pragma once
// A small blocking HTTP client for the push client, over the outbound client:
// each call runs its exchange on a private event loop on the caller's thread.
// Any number of calls at once; idle loops (with their kept-alive connections)
// are kept in a pool so connections to the same receiver are reused.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "upstream/proxy_selector.h"

namespace promclient {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as written, in this order (names keep their letter case).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool followRedirects = false;
  // Told the final status once the head has arrived; the body is stored only
  // when it answers true (unset: always stored).
  std::function<bool(long status)> keepBody;
  // When it turns true the transfer is abandoned.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::string statusLine;                // e.g. "HTTP/1.1 200 OK"
  std::vector<std::string> headerLines;  // "Name: value", in received order
  std::string body;
  // When the head was complete.
  std::chrono::steady_clock::time_point headersAt;
  // Set when the head arrived but reading the body failed.
  std::optional<std::string> bodyError;
};

class HttpClient {
 public:
  // timeLimit bounds connecting, sending and receiving the whole answer
  // together; zero means no limit. Requests go through the proxy the
  // selector names (by default none).
  explicit HttpClient(std::chrono::milliseconds timeLimit, proxy::ProxySelector proxies = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeLimit() const { return timeLimit_; }
  const proxy::ProxySelector& proxies() const { return proxies_; }

  // The answer, whatever its status, once its head has arrived; an error
  // when no head arrived (no connection, time limit, transport fault).
  proxy::Result<HttpResponse> send(const HttpRequest& request);

 private:
  struct Loop;
  std::unique_ptr<Loop> acquire();
  void release(std::unique_ptr<Loop> loop);

  const std::chrono::milliseconds timeLimit_;
  const proxy::ProxySelector proxies_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Loop>> idle_;
};

}  // namespace promclient
