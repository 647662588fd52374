#pragma once
// Writes to a plain TCP socket at once when the kernel takes the bytes (the
// usual case) and waits only for what it does not take. Even an asynchronous
// write that completes at once goes through the event loop's queue and costs
// an extra poll of the reactor; under load that is one system call in three.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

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

}  // namespace proxy
