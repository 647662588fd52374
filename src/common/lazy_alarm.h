#pragma once
// An alarm that costs nothing to move: setting it only stores a time; one
// timer wakes up, re-arms itself while the time lies ahead, and runs the
// action once it has passed. A connection sets and clears its limits many
// times per request; only the rare wake-up reaches the kernel.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace proxy {

class LazyAlarm {
 public:
  using Clock = std::chrono::steady_clock;

  LazyAlarm(const boost::asio::any_io_executor& executor, std::function<void()> action);
  // The action never runs after the alarm is gone.
  ~LazyAlarm();
  LazyAlarm(const LazyAlarm&) = delete;
  LazyAlarm& operator=(const LazyAlarm&) = delete;

  // The action runs once in `after` unless clear() or the next set() comes first.
  void set(Clock::duration after);
  void clear();

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  static void fire(const std::shared_ptr<State>& state, unsigned generation);

  std::shared_ptr<State> state_;
};

}  // namespace proxy
