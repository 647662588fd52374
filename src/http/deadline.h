#pragma once
// A time limit on a connection that costs nothing to move: setting it only
// stores a time; one timer per connection wakes up, re-arms itself while the
// limit lies ahead, and closes the socket once it has passed. The socket's
// pending operation then fails and the connection's coroutine ends.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace proxy::http {

class ConnectionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionDeadline(boost::asio::ip::tcp::socket& socket);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  // The socket is closed if the limit passes before clear() or the next set().
  void set(Clock::duration limit);
  void clear();
  // True once the limit passed and the socket was closed for it.
  bool expired() const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  static void fire(const std::shared_ptr<State>& state, unsigned generation);

  std::shared_ptr<State> state_;
};

}  // namespace proxy::http
