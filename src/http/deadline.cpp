/*
 * Closes the socket, held by reference, from an alarm on its own executor.
 */
#include "http/deadline.h"

#include <boost/system/error_code.hpp>

namespace proxy::http {

ConnectionDeadline::ConnectionDeadline(boost::asio::ip::tcp::socket& socket)
    : alarm_(socket.get_executor(), [this, &socket] {
        // Stays true from here on: neither set() nor clear() resets it.
        expired_ = true;
        boost::system::error_code ignored;
        socket.close(ignored);
      }) {}

}  // namespace proxy::http
