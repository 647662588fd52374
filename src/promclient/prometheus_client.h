#pragma once
// Remote-write push client: sends one write request (protocol-buffers body,
// Snappy block compression) to a receiver, and waits for a URL to answer.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "promclient/http_client.h"
#include "promclient/remote.pb.h"

namespace promclient {

// Overall limit of one push made by a client from Configure.
inline constexpr std::chrono::seconds kPushTimeLimit{30};

// Copied by value; every copy shares the same HTTP client.
struct PromClient {
  std::shared_ptr<HttpClient> HTTPClient;
  // Logs the series count, the request dump and body, and the response dump.
  bool Verbose = false;
  // "Name=value" entries put on every push; the name is sent as written.
  std::vector<std::string> Headers;
  // Absolute URL pushed to.
  std::string URL;

  // Success when the receiver answers 2xx; otherwise the transport error
  // or "Unable to push timeseries: <status> - <body>". Always logs one summary
  // line, except when the request cannot be encoded or built at all.
  proxy::Result<void> Push(const prometheus::WriteRequest& request) const;

  // Polls url every 10 ms until it answers 2xx; fails with "server did not
  // reply after <timeout>" when the time-out passes first.
  proxy::Result<void> WaitForServer(const std::string& url, std::chrono::nanoseconds timeout) const;
};

// A client for url with a fresh HTTP client limited to kPushTimeLimit per push,
// going through the proxy the selector names (by default none).
PromClient Configure(const std::string& url, proxy::ProxySelector proxies = {});

}  // namespace promclient
