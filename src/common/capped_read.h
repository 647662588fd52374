#pragma once
// Reading an HTTP/1.1 message from a peer with a hard cap on everything the
// peer can make this side hold: the head, each chunk-size line with its
// extensions, the trailer section and the read buffer itself. Both sides use
// it: the listener for requests, the outbound client for answers; the fuzz
// target drives the same code with small limits.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/eager_io.h"
#include "common/task.h"

namespace proxy {

struct ReadLimits {
  // The message head; a chunked body's trailer section counts against it too.
  size_t head = size_t{1} << 20;
  // Header fields in a head. Agents send about ten (Prometheus's remote
  // write seven, plus any configured), endpoints about as many; 256 leaves
  // room for many custom ones and the proxies on the way, while each field
  // costs a little memory and time however small it is.
  size_t fields = 256;
  // One field's name, or its value.
  size_t field = 64 * 1024;
  // One chunk-size line with its extensions, line end excluded.
  size_t chunkLine = 4 * 1024;
  // The most read from the peer at once.
  size_t piece = 64 * 1024;
  // What the connection's read buffer may hold: whichever of the above is
  // pending, plus one read.
  size_t buffer() const { return head + chunkLine + piece; }
};

// The peer sent more than a limit allows.
enum class LimitError {
  FieldTooLarge = 1,  // one header or trailer field too large to be held
  ChunkLineTooLong,
  TrailersTooLarge,
  TooManyFields,  // more header fields than ReadLimits::fields
};
const boost::system::error_category& limitCategory();
boost::system::error_code makeError(LimitError e);

// The fault in the unparsed input of a chunked body while the parser waits for
// more, or no error. pending begins at a chunk-size line (after the previous
// chunk's line end, if that is still there); headBytes is the size of the
// message's head.
boost::system::error_code chunkFramingFault(std::string_view pending, size_t headBytes, const ReadLimits& limits);

// Called before each read from the peer (to re-arm a progress limit, say).
struct NoProgressHook {
  void operator()() const {}
};

// Reads a message head into parser (whose header limit is limits.head; its
// field callback enforces limits.fields and limits.field with a LimitError).
// Returns the head's size. The end of the stream before any byte ends with
// end_of_stream, within the head with partial_message.
template <class Stream, class Parser, class BeforeRead = NoProgressHook>
Task<size_t> readHead(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser, const ReadLimits& limits,
                      boost::system::error_code& ec, BeforeRead beforeRead = {}) {
  namespace bhttp = boost::beast::http;
  size_t headBytes = 0;
  for (;;) {
    ec = {};
    if (buffer.size() > 0) {
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      headBytes += used;
      if (parser.is_header_done()) {
        ec = {};
        co_return headBytes;
      }
      if (ec != bhttp::error::need_more) co_return 0;
      ec = {};
    }
    size_t room = boost::beast::read_size(buffer, limits.piece);
    if (room == 0) {
      ec = bhttp::error::header_limit;
      co_return 0;
    }
    beforeRead();
    size_t n = 0;
    if (!readAtOnce(stream, buffer.prepare(room), n, ec)) {
      n = co_await stream.async_read_some(buffer.prepare(room),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      ec = headBytes == 0 && buffer.size() == 0 ? bhttp::error::end_of_stream : bhttp::error::partial_message;
      co_return 0;
    }
    if (ec) co_return 0;
  }
}

// Whether the rest of a body is read from the stream straight into the
// caller's buffer rather than through parser (which would only copy it
// there). It is, for a body of known length, from the moment buffer holds
// none of it: unparsed is then set to the bytes still to come, and reads
// must take no more than that (the next message's bytes stay unread) and
// count themselves off it; the parser is not fed again for this body. A
// chunked body, or one that ends at the close, always goes through parser.
template <class Parser>
bool readsDirect(std::optional<uint64_t>& unparsed, const Parser& parser, const boost::beast::flat_buffer& buffer) {
  if (!unparsed && !parser.chunked() && buffer.size() == 0) {
    if (auto left = parser.content_length_remaining()) unparsed = *left;
  }
  return unparsed.has_value();
}

// Reads and parses until the parser has given body bytes to its buffer body,
// is done, or fails (need_buffer when the body buffer is full). Input that
// passes a limit ends reading with a LimitError.
template <class Stream, class Parser, class BeforeRead = NoProgressHook>
Task<void> readBodySome(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser, size_t headBytes,
                        const ReadLimits& limits, boost::system::error_code& ec, BeforeRead beforeRead = {}) {
  namespace bhttp = boost::beast::http;
  bool waiting = false;  // the parser wants more input than the buffer holds
  for (;;) {
    ec = {};
    if (waiting && parser.chunked()) {
      std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
      ec = chunkFramingFault(pending, headBytes, limits);
      if (ec) co_return;
    }
    if (buffer.size() > 0) {
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != bhttp::error::need_more) co_return;
      waiting = true;
      if (parser.chunked()) {
        std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
        ec = chunkFramingFault(pending, headBytes, limits);
        if (ec) co_return;
      }
    }
    size_t room = boost::beast::read_size(buffer, limits.piece);
    if (room == 0) {
      ec = bhttp::error::buffer_overflow;
      co_return;
    }
    ec = {};
    beforeRead();
    size_t n = 0;
    if (!readAtOnce(stream, buffer.prepare(room), n, ec)) {
      n = co_await stream.async_read_some(buffer.prepare(room),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      ec = {};
      parser.put_eof(ec);  // partial_message unless the body's end is its close
      co_return;
    }
    if (ec) co_return;
  }
}

}  // namespace proxy
