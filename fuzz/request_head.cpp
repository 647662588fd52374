// The inbound request path up to the handler: bytes from a client go through
// the listener's reader (the same parser settings, head limit and chunk
// framing limits), the head becomes our Request fields (canonical header
// names, parsed target, clean path), and the body is drained piece by piece as
// the handler would. Any input either fails cleanly or yields a consistent
// request, and the reader never holds more than its limits allow.
//
// Input: four bytes that pick small limits and the size of each read (so that
// inputs of a few KiB pass every limit), then the bytes the client sends.
#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/headers.h"
#include "common/url.h"
#include "http/http_reader.h"
#include "http/router.h"
#include "support/check.h"

namespace bhttp = boost::beast::http;
using proxy::LimitError;

namespace {

// The client: hands out its bytes a few at a time, then the end of the
// stream. Checks, before every read, that the reader's buffer is bounded.
class ClientStream {
 public:
  ClientStream(boost::asio::io_context& io, std::string_view bytes, size_t step,
               const boost::beast::flat_buffer& buffer, size_t bound)
      : io_(io), bytes_(bytes), step_(step), buffer_(buffer), bound_(bound) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    FUZZ_CHECK(buffer_.size() <= bound_, "reader holds more than its limits allow");
    ec = {};
    if (offset_ == bytes_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    size_t n = std::min({step_, bytes_.size() - offset_, boost::asio::buffer_size(buffers)});
    n = boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes_.data() + offset_, n));
    offset_ += n;
    return n;
  }
  // Completes at once with what read_some gives, as a socket with data
  // waiting would.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          boost::system::error_code ec;
          size_t n = read_some(b, ec);
          auto executor = boost::asio::get_associated_executor(handler, io_.get_executor());
          boost::asio::post(executor, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
        },
        token, buffers);
  }

 private:
  boost::asio::io_context& io_;
  std::string_view bytes_;
  size_t step_;
  size_t offset_ = 0;
  const boost::beast::flat_buffer& buffer_;
  size_t bound_;
};

// Whether some stretch of text between line ends (or the ends of text) is
// longer than limit: what a chunk-size line too long needs.
bool hasLongLine(std::string_view text, size_t limit) {
  size_t start = 0;
  for (;;) {
    size_t eol = text.find("\r\n", start);
    size_t end = eol == std::string_view::npos ? text.size() : eol;
    if (end - start > limit) return true;
    if (eol == std::string_view::npos) return false;
    start = eol + 2;
  }
}

// Runs one step of the reader to its end.
template <class Step>
void run(boost::asio::io_context& io, Step step) {
  boost::asio::co_spawn(io, step(), boost::asio::detached);
  io.restart();
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  proxy::ReadLimits limits;
  limits.chunkLine = 8 + (data[0] & 63);
  limits.fields = 1 + (data[0] >> 6) * 8;
  limits.head = 128 + size_t{data[1]} * 32;
  limits.piece = 1 + size_t{data[2]} * 4;
  const size_t step = 1 + data[3];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 4, size - 4);

  boost::beast::flat_buffer buffer(limits.buffer());
  // What may wait in the buffer before a read: a head short of its limit, or
  // a chunk-size line and the trailers after it.
  boost::asio::io_context io;
  ClientStream stream(io, bytes, step, buffer, limits.head + limits.chunkLine + 4);
  proxy::http::RequestParser parser(limits);
  boost::system::error_code ec;
  size_t headBytes = 0;
  run(io, [&]() -> proxy::Task<void> { headBytes = co_await proxy::readHead(stream, buffer, parser, limits, ec); });
  if (ec) return 0;
  FUZZ_CHECK(parser.is_header_done(), "head read without error but not done");

  auto& msg = parser.get();
  const proxy::HeaderMap& headers = parser.fields();
  FUZZ_CHECK(headers.entries().size() <= limits.fields, "more header fields kept than the limit allows");
  for (const auto& [name, value] : headers.entries()) {
    FUZZ_CHECK(proxy::canonicalHeaderName(name) == name, name);
    FUZZ_CHECK(name.size() <= limits.field && value.size() <= limits.field, "header field over its limit kept");
  }

  auto uri = proxy::parseRequestUri(std::string(msg.target()));
  if (uri.ok()) {
    std::string clean = proxy::http::cleanPath(uri->Path);
    FUZZ_CHECK(proxy::http::cleanPath(clean) == clean, clean);
  }

  // Drain the body through a small window, as the handler does.
  char window[512];
  std::string_view afterHead = bytes.substr(std::min(headBytes, bytes.size()));
  while (!parser.is_done()) {
    msg.body().data = window;
    msg.body().size = sizeof window;
    run(io,
        [&]() -> proxy::Task<void> { co_await proxy::readBodySome(stream, buffer, parser, headBytes, limits, ec); });
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == proxy::makeError(LimitError::ChunkLineTooLong)) {
      FUZZ_CHECK(parser.chunked(), "chunk line limit on a body that is not chunked");
      FUZZ_CHECK(hasLongLine(afterHead, limits.chunkLine), "chunk line refused that is within the limit");
    }
    if (ec == proxy::makeError(LimitError::TrailersTooLarge)) {
      FUZZ_CHECK(parser.chunked(), "trailer limit on a body that is not chunked");
      FUZZ_CHECK(headBytes + afterHead.size() > limits.head, "trailers refused that are within the limit");
    }
    if (ec) break;
  }
  return 0;
}
