/*
 * Describes one outbound HTTP exchange: the request body is pulled through readBody, and the
 * response is handed back through onHead and then onBody, each of which returns false to stop the
 * transfer.
 */
#pragma once
// TEMPORARY stand-in until the real outbound client lands.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/headers.h"
#include "proxy/result.h"

namespace proxy {

struct UpstreamRequest {
  std::string method;
  std::string url;
  HeaderMap headers;
  std::function<Result<size_t>(char*, size_t)> readBody;  // empty: no body
};

struct UpstreamResponse {
  int status = 0;
  HeaderMap headers;
  // Stays -1 when the response carries no Content-Length header.
  int64_t contentLength = -1;
};

struct UpstreamSettings {
  // Zero or less leaves libcurl's own connect timeout in force.
  int64_t connectTimeoutSeconds = 0;
  std::vector<uint16_t> cipherSuites;
};

class UpstreamClient {
 public:
  explicit UpstreamClient(UpstreamSettings settings);
  ~UpstreamClient();
  Result<void> exchange(const UpstreamRequest& request, const std::function<bool(const UpstreamResponse&)>& onHead,
                        const std::function<bool(std::string_view)>& onBody);

 private:
  UpstreamSettings settings_;
};

std::string opensslCipherList(const std::vector<uint16_t>& codepoints);

}  // namespace proxy
