#pragma once
// Reads and writes on a plain TCP socket that are tried at once and wait on
// the event loop only when the kernel has nothing to give or no room to
// take. Even an asynchronous operation that completes at once goes through
// the loop's queue and costs an extra poll of the reactor; under load that
// was one system call in three.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <type_traits>

#include "common/task.h"

namespace proxy {

// socket must be in non-blocking mode; the rest goes out through stream (the
// socket itself or a layer on it with its own time limits).
template <class Stream, class Buffers>
Task<boost::system::error_code> writeEagerly(boost::asio::ip::tcp::socket& socket, Stream& stream,
                                             const Buffers& buffers) {
  boost::system::error_code ec;
  const size_t done = boost::asio::write(socket, buffers, ec);
  if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) co_return ec;
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(done);
  ec = {};
  co_await boost::asio::async_write(stream, rest, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

// Some bytes from stream into buffers: at once from a plain (non-blocking)
// socket when it has them, else when they come.
template <class Stream, class Buffers>
Task<size_t> readEagerly(Stream& stream, const Buffers& buffers, boost::system::error_code& ec) {
  ec = {};
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    const size_t n = stream.read_some(buffers, ec);
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) co_return n;
    ec = {};
  }
  const size_t n =
      co_await stream.async_read_some(buffers, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return n;
}

}  // namespace proxy
