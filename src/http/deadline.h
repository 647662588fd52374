#pragma once
// A time limit on a connection that costs nothing to move (see LazyAlarm):
// once it has passed the socket is closed, the socket's pending operation
// fails and the connection's coroutine ends.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "common/lazy_alarm.h"

namespace proxy::http {

class ConnectionDeadline {
 public:
  using Clock = LazyAlarm::Clock;

  explicit ConnectionDeadline(boost::asio::ip::tcp::socket& socket);
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  // The socket is closed if the limit passes before clear() or the next set().
  void set(Clock::duration limit) { alarm_.set(limit); }
  void clear() { alarm_.clear(); }
  // True once the limit passed and the socket was closed for it.
  bool expired() const { return expired_; }

 private:
  bool expired_ = false;
  LazyAlarm alarm_;
};

}  // namespace proxy::http
