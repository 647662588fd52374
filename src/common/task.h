#pragma once
// The coroutine type of the event loops: every network step of a connection
// or an outbound exchange is a Task awaited on its loop's thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace proxy {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace proxy
