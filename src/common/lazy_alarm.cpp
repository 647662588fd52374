#include "common/lazy_alarm.h"

#include <boost/system/error_code.hpp>
#include <utility>

namespace proxy {

// Shared with the timer's handler, which may run after the alarm is gone.
struct LazyAlarm::State {
  State(const boost::asio::any_io_executor& executor, std::function<void()> a)
      : timer(executor), action(std::move(a)) {}
  boost::asio::steady_timer timer;
  std::function<void()> action;  // empty once the alarm is gone
  Clock::time_point at = Clock::time_point::max();
  Clock::time_point armedAt = Clock::time_point::max();
  bool armed = false;
  unsigned generation = 0;
};

LazyAlarm::LazyAlarm(const boost::asio::any_io_executor& executor, std::function<void()> action)
    : state_(std::make_shared<State>(executor, std::move(action))) {}

LazyAlarm::~LazyAlarm() {
  state_->action = nullptr;
  state_->timer.cancel();
}

void LazyAlarm::set(Clock::duration after) {
  state_->at = Clock::now() + after;
  // A later time is left to the timer already armed, which re-arms itself.
  if (!state_->armed || state_->at < state_->armedAt) arm(state_);
}

void LazyAlarm::clear() { state_->at = Clock::time_point::max(); }

void LazyAlarm::arm(const std::shared_ptr<State>& state) {
  auto& s = *state;
  s.armed = true;
  s.armedAt = s.at;
  const unsigned generation = ++s.generation;
  s.timer.expires_at(s.at);
  s.timer.async_wait([state, generation](const boost::system::error_code& ec) {
    if (!ec) fire(state, generation);
  });
}

void LazyAlarm::fire(const std::shared_ptr<State>& state, unsigned generation) {
  auto& s = *state;
  if (generation != s.generation || !s.action) return;  // re-armed since, or gone
  s.armed = false;
  if (s.at == Clock::time_point::max()) return;
  if (Clock::now() < s.at) {
    arm(state);
    return;
  }
  s.at = Clock::time_point::max();
  s.action();
}

}  // namespace proxy
