#include "common/lazy_alarm.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using proxy::LazyAlarm;
using Clock = LazyAlarm::Clock;
using std::chrono::milliseconds;

// Runs the loop for `span`: long enough for every alarm under test.
void runFor(boost::asio::io_context& io, milliseconds span) {
  io.restart();
  io.run_for(span);
}

TEST(LazyAlarm, FiresOnceAtTheLatestTimeSetAndNeverAfterClearOrDestruction) {
  boost::asio::io_context io;
  std::vector<Clock::duration> fired;
  const auto start = Clock::now();
  LazyAlarm alarm(io.get_executor(), [&] { fired.push_back(Clock::now() - start); });

  // Moved later before it is due: fires once, at the later time.
  alarm.set(milliseconds(20));
  boost::asio::steady_timer later(io, milliseconds(10));
  later.async_wait([&](auto) { alarm.set(milliseconds(40)); });
  runFor(io, milliseconds(150));
  ASSERT_EQ(fired.size(), 1U);
  EXPECT_GE(fired[0], milliseconds(50));

  // Cleared: never fires.
  alarm.set(milliseconds(10));
  alarm.clear();
  runFor(io, milliseconds(60));
  EXPECT_EQ(fired.size(), 1U);

  // Moved earlier: fires at the earlier time.
  alarm.set(milliseconds(500));
  alarm.set(milliseconds(10));
  runFor(io, milliseconds(100));
  EXPECT_EQ(fired.size(), 2U);
}

TEST(LazyAlarm, GoneBeforeItsTimeNeverRuns) {
  boost::asio::io_context io;
  bool fired = false;
  {
    LazyAlarm alarm(io.get_executor(), [&] { fired = true; });
    alarm.set(milliseconds(5));
  }
  runFor(io, milliseconds(50));
  EXPECT_FALSE(fired);
}

}  // namespace
