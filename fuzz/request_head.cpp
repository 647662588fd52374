// The inbound request path up to the handler: bytes from a client go through
// the same parser settings the listener uses (1 MiB header limit, no body
// limit), the head becomes our Request fields (canonical header names, parsed
// target, clean path), and the body is drained piece by piece as the handler
// would. Any input either fails cleanly or yields a consistent request.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/headers.h"
#include "http/http_server.h"
#include "common/url.h"
#include "support/check.h"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(data, size), ec);
  if (ec && ec != bhttp::error::need_more) return 0;
  if (!parser.is_header_done()) return 0;

  auto& msg = parser.get();
  proxy::HeaderMap headers;
  for (const auto& field : msg) {
    auto name = field.name_string();
    headers.add(std::string_view(name.data(), name.size()), std::string(field.value()));
  }
  for (const auto& [name, value] : headers.entries()) FUZZ_CHECK(proxy::canonicalHeaderName(name) == name, name);

  auto uri = proxy::parseRequestUri(std::string(msg.target()));
  if (uri.ok()) {
    std::string clean = proxy::http::cleanPath(uri->Path);
    FUZZ_CHECK(proxy::http::cleanPath(clean) == clean, clean);
  }

  // Drain the body through a small window, as the connection loop does.
  char window[512];
  size_t offset = used;
  while (!parser.is_done() && offset <= size) {
    msg.body().data = window;
    msg.body().size = sizeof window;
    size_t n = parser.put(boost::asio::buffer(data + offset, size - offset), ec);
    offset += n;
    if (ec == bhttp::error::need_buffer) continue;
    if (ec || n == 0) break;
  }
  return 0;
}
