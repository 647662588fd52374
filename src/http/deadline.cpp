#include "http/deadline.h"

#include <boost/system/error_code.hpp>

namespace proxy::http {

// Shared with the timer's handler, which may run after the connection ended.
struct ConnectionDeadline::State {
  explicit State(boost::asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
  boost::asio::ip::tcp::socket* socket;  // null once the connection ended
  boost::asio::steady_timer timer;
  Clock::time_point at = Clock::time_point::max();
  Clock::time_point armedAt = Clock::time_point::max();
  bool armed = false;
  unsigned generation = 0;
  bool expired = false;
};

ConnectionDeadline::ConnectionDeadline(boost::asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(socket)) {}

ConnectionDeadline::~ConnectionDeadline() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

void ConnectionDeadline::set(Clock::duration limit) {
  state_->at = Clock::now() + limit;
  // A later limit is left to the timer already armed, which re-arms itself.
  if (!state_->armed || state_->at < state_->armedAt) arm(state_);
}

void ConnectionDeadline::clear() { state_->at = Clock::time_point::max(); }

bool ConnectionDeadline::expired() const { return state_->expired; }

void ConnectionDeadline::arm(const std::shared_ptr<State>& state) {
  auto& s = *state;
  s.armed = true;
  s.armedAt = s.at;
  const unsigned generation = ++s.generation;
  s.timer.expires_at(s.at);
  s.timer.async_wait([state, generation](const boost::system::error_code& ec) {
    if (!ec) fire(state, generation);
  });
}

void ConnectionDeadline::fire(const std::shared_ptr<State>& state, unsigned generation) {
  auto& s = *state;
  if (generation != s.generation || s.socket == nullptr) return;  // re-armed since, or ended
  s.armed = false;
  if (s.at == Clock::time_point::max()) return;
  if (Clock::now() < s.at) {
    arm(state);
    return;
  }
  s.expired = true;
  boost::system::error_code ignored;
  s.socket->close(ignored);
}

}  // namespace proxy::http
