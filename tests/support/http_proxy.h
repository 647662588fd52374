#pragma once
// A tiny HTTP forward proxy on 127.0.0.1 for "outbound through a proxy"
// tests. It takes absolute-form requests (GET http://127.0.0.1:8080/x) and
// CONNECT tunnels, records each one, and forwards only to 127.0.0.1 or
// localhost; any other target gets 403 (recorded as refused). Absolute-form
// requests are forwarded whole (body and answer buffered, one upstream
// connection each); CONNECT tunnels pass bytes through as they come.
//
//   zrstest::HttpProxy proxy;
//   env["HTTPS_PROXY"] = proxy.url();   // "http://127.0.0.1:<port>"
//   ...
//   ASSERT_TRUE(proxy.waitForRequests(1, std::chrono::seconds(5)));
//   EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/signature_check.h"

namespace zrstest {

class TcpServer;
class Connection;

struct ProxiedRequest {
  std::string method{};  // "CONNECT" for tunnels
  std::string target{};  // absolute URL, or host:port for CONNECT
  HeaderList headers{};  // as received (Proxy-Authorization included)
  bool refused = false;  // not a loopback target, answered 403
  int status = 0;        // the status given back to the client (200 for an open tunnel)
};

class HttpProxy {
 public:
  // Starts listening on an ephemeral port; throws when it cannot.
  HttpProxy();
  ~HttpProxy();  // stop()
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<ProxiedRequest> requests() const;
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void stop();

 private:
  void serve(Connection& c);
  void record(const ProxiedRequest& r);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ProxiedRequest> requests_;
  std::unique_ptr<TcpServer> server_;
};

}  // namespace zrstest
