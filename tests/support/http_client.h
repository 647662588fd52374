#pragma once
// A small blocking HTTP/1.1 client for tests, plain or TLS, every step
// bounded by a time-out. The request goes out exactly as described (header
// names, order and duplicates kept), so tests can send odd requests too.
//
//   auto r = zrstest::httpRequest(port, {.method = "POST", .target = "/api/v1/write",
//                                        .headers = {{"Content-Type", "application/x-protobuf"}},
//                                        .body = payload});
//   ASSERT_TRUE(r.ok()) << r.error;
//   EXPECT_EQ(r.status, 200);
//
// HttpClient keeps one connection open across requests (keep-alive).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/signature_check.h"

namespace zrstest {

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers{};  // sent in order; Host is added first when absent
  std::string body{};    // with Content-Length (unless chunked, or a header gives one)
  bool chunked = false;  // Transfer-Encoding: chunked, pieces of chunkSize
  size_t chunkSize = 8 * 1024;
  // Chunked only: called after chunk i has been sent (0-based), before the
  // next one, so a test can hold the rest of the body back.
  std::function<void(size_t)> afterChunk{};
  std::optional<std::pair<std::string, std::string>> basicAuth{};  // user, password
  bool sendContentLengthZero = false;                              // send "Content-Length: 0" for an empty body
};

struct ClientResponse {
  std::string error{};  // empty when a complete answer was read
  int status = 0;
  std::string reason{};
  HeaderList headers{};
  std::string body{};
  bool chunked = false;      // the answer came chunked
  bool gotContinue = false;  // a "100 Continue" came before the answer
  bool ok() const { return error.empty(); }
  std::string header(std::string_view name) const { return headerValue(headers, name); }
  size_t count(std::string_view name) const { return headerCount(headers, name); }
};

struct ClientOptions {
  std::string host = "127.0.0.1";
  bool tls = false;
  std::string caFile{};                  // trust anchor; empty: no certificate check
  std::string serverName = "localhost";  // SNI and host name checked against the certificate
  int tlsMinVersion = 0;                 // e.g. TLS1_2_VERSION; 0: library default
  int tlsMaxVersion = 0;
  std::chrono::milliseconds timeout{10000};  // for each of connect, write and read
  // With Expect: 100-continue in the request, how long to wait for the
  // interim answer before sending the body anyway.
  std::chrono::milliseconds continueWait{2000};
};

class HttpClient {
 public:
  explicit HttpClient(uint16_t port, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connects when not connected, sends, reads the whole answer. On any
  // failure the connection is dropped and the answer's error says why.
  ClientResponse send(const ClientRequest& request);
  bool connected() const;
  void close();
  // Error text of the last connect attempt, e.g. a failed TLS handshake.
  const std::string& lastConnectError() const { return connectError_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string connectError_;
};

// One request on a fresh connection.
ClientResponse httpRequest(uint16_t port, const ClientRequest& request, const ClientOptions& options = {});

// "Basic " + base64(user:password).
std::string basicAuthValue(const std::string& user, const std::string& password);

}  // namespace zrstest
