#pragma once
// A periodic timer: the first tick completes at once, later ticks at start + k * period.
// Ticks that were missed (a slow loop, a suspended machine) complete back to back until the
// schedule has caught up; the schedule never shifts. Deadlines saturate instead of wrapping.
//
//   Interval every(ex, std::chrono::seconds(5));
//   for (;;) { co_await every.tick(); sweep(); }

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>

#include <chrono>
#include <stdexcept>

#include "async/duration.hpp"

namespace platform::async {

template <class Clock, class WaitTraits = boost::asio::wait_traits<Clock>>
class BasicInterval {
 public:
  using duration = typename Clock::duration;
  using time_point = typename Clock::time_point;

  BasicInterval(const boost::asio::any_io_executor& ex, duration period)
      : timer_(ex), period_(period), next_(Clock::now()) {
    if (period <= duration::zero()) throw std::invalid_argument("interval period must be positive");
  }
  BasicInterval(const boost::asio::any_io_executor& ex, Duration period)
      : BasicInterval(ex, period.template to_chrono<duration>()) {}

  // Completes at the next scheduled instant (at once when it has passed) and returns it.
  boost::asio::awaitable<time_point> tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
    time_point due = next_;
    next_ = saturating_add(next_, period_);
    co_return due;
  }

  duration period() const { return period_; }

 private:
  boost::asio::basic_waitable_timer<Clock, WaitTraits, boost::asio::any_io_executor> timer_;
  duration period_;
  time_point next_;
};

using Interval = BasicInterval<std::chrono::steady_clock>;

}  // namespace platform::async
