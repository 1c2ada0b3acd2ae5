// Durations, the interval's schedule, the time-out race and the wall clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include <boost/asio/detached.hpp>

#include "async/duration.hpp"
#include "async/interval.hpp"
#include "async/oneshot.hpp"
#include "async/runtime.hpp"
#include "async/timeout.hpp"
#include "async/wall_clock.hpp"
#include "test_support.hpp"

using namespace platform::async;
using namespace platform::async::testing;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A clock that only moves when the test moves it; timers on it poll every millisecond.
struct ManualClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ManualClock>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  static inline std::atomic<rep> ticks{0};
  static time_point now() { return time_point(duration(ticks.load())); }
  static void advance(duration d) { ticks += d.count(); }
  static void set(time_point t) { ticks = t.time_since_epoch().count(); }
};

struct ManualWaitTraits {
  static steady_clock::duration to_wait_duration(const ManualClock::duration&) { return std::chrono::milliseconds(1); }
  static steady_clock::duration to_wait_duration(const ManualClock::time_point& t) {
    return t <= ManualClock::now() ? steady_clock::duration::zero() : std::chrono::milliseconds(1);
  }
};

using ManualInterval = BasicInterval<ManualClock, ManualWaitTraits>;

// Runs `io` until `done()` holds (generously: a loaded machine under a sanitizer is slow).
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto end = steady_clock::now() + std::chrono::seconds(20);
  while (!done() && steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(5));
  return done();
}

// Gives anything that is wrongly due a chance to run; it cannot make a good run fail.
void run_a_while(asio::io_context& io) { io.run_for(std::chrono::milliseconds(30)); }

}  // namespace

TEST(Duration, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(Duration::seconds(2).to_chrono(), std::chrono::seconds(2));
  EXPECT_EQ(Duration::seconds(120).to_chrono<std::chrono::milliseconds>(), std::chrono::milliseconds(120000));
  // 99999999999 s is about 3170 years: past what nanoseconds hold.
  EXPECT_EQ(Duration::seconds(99999999999).to_chrono<nanoseconds>(), nanoseconds::max());
  EXPECT_EQ(Duration::seconds(kU64Max).to_chrono<std::chrono::seconds>(), std::chrono::seconds::max());

  auto now = steady_clock::now();
  EXPECT_EQ(saturating_add(now, Duration::seconds(99999999999)), steady_clock::time_point::max());
  EXPECT_EQ(saturating_add(now, Duration::seconds(kU64Max)), steady_clock::time_point::max());
  EXPECT_EQ(saturating_add(now, Duration::seconds(5)), now + std::chrono::seconds(5));
  EXPECT_EQ(saturating_add(now, std::chrono::hours::max()), steady_clock::time_point::max());
  EXPECT_EQ(saturating_add(steady_clock::time_point::max() - std::chrono::seconds(1), std::chrono::seconds(2)),
            steady_clock::time_point::max());
  EXPECT_EQ(saturating_add(steady_clock::time_point::min() + std::chrono::seconds(1), -std::chrono::seconds(2)),
            steady_clock::time_point::min());
  auto wall = std::chrono::system_clock::now();
  EXPECT_EQ(saturating_add(wall, Duration::seconds(99999999999)), std::chrono::system_clock::time_point::max());
  EXPECT_GT(deadline_after(Duration::seconds(99999999999)), steady_clock::now() + std::chrono::hours(24 * 365 * 200));
}

TEST(Interval, FirstTickAtOnceAndMissedTicksBackToBack) {
  ManualClock::set(ManualClock::time_point(std::chrono::hours(1)));
  const auto start = ManualClock::now();
  asio::io_context io;
  std::vector<ManualClock::time_point> ticks;
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ManualInterval every(co_await asio::this_coro::executor, std::chrono::seconds(10));
        for (int i = 0; i < 6; ++i) ticks.push_back(co_await every.tick());
        *done = true;
      },
      asio::detached);

  auto count = [&](size_t n) { return [&ticks, n] { return ticks.size() >= n; }; };
  ASSERT_TRUE(run_until(io, count(1))) << "the first tick completes at once";
  run_a_while(io);
  ASSERT_EQ(ticks.size(), 1u) << "the second tick waits for its time";
  EXPECT_EQ(ticks[0], start);

  // The loop was stalled for 35 s: three ticks are due and come back to back, on the
  // original schedule, with no further move of the clock; the fourth waits for its own time.
  ManualClock::advance(std::chrono::seconds(35));
  ASSERT_TRUE(run_until(io, count(4)));
  run_a_while(io);
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_EQ(ticks[1], start + std::chrono::seconds(10));
  EXPECT_EQ(ticks[2], start + std::chrono::seconds(20));
  EXPECT_EQ(ticks[3], start + std::chrono::seconds(30));

  ManualClock::advance(std::chrono::seconds(5));
  ASSERT_TRUE(run_until(io, count(5)));
  EXPECT_EQ(ticks[4], start + std::chrono::seconds(40));

  ManualClock::advance(std::chrono::seconds(9));
  run_a_while(io);
  EXPECT_EQ(ticks.size(), 5u) << "the schedule did not shift after the burst";
  ManualClock::advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until(io, [&] { return done->load(); }));
  EXPECT_EQ(ticks[5], start + std::chrono::seconds(50));
}

TEST(Interval, HugePeriodMeansTheNextTickPracticallyNever) {
  ManualClock::set(ManualClock::time_point(std::chrono::hours(1)));
  asio::io_context io;
  int count = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ManualInterval every(co_await asio::this_coro::executor, Duration::seconds(99999999999));
        for (;;) {
          co_await every.tick();
          ++count;
        }
      },
      asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return count == 1; }));
  ManualClock::advance(std::chrono::hours(24 * 365 * 100));
  run_a_while(io);
  EXPECT_EQ(count, 1) << "the deadline wrapped around";
}

TEST(Timeout, ResultBeatsTheDeadline) {
  Runtime rt(2);
  block_on(rt, [&]() -> asio::awaitable<void> {
    // Already there, with a deadline that has already passed.
    auto [tx, rx] = oneshot::channel<int>();
    std::move(tx).send(5);
    auto ready = co_await timeout(nanoseconds(0), rx.recv());
    CO_ASSERT_TRUE(ready.has_value());
    CO_ASSERT_TRUE(ready->has_value());
    EXPECT_EQ(**ready, 5);

    // Arrives in time.
    auto quick = co_await timeout(20s, []() -> asio::awaitable<int> {
      co_await sleep_for(5ms);
      co_return 6;
    }());
    CO_ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(*quick, 6);
  });
}

TEST(Timeout, DeadlineCancelsTheOperation) {
  Runtime rt(2);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot::channel<int>();
    auto began = steady_clock::now();
    auto r = co_await timeout(30ms, rx.recv());
    EXPECT_FALSE(r.has_value());
    EXPECT_GE(steady_clock::now() - began, std::chrono::milliseconds(30));
    auto v = co_await timeout(30ms, sleep_for(std::chrono::hours(1)));
    EXPECT_FALSE(v.has_value());
    (void)tx;
  });
}

TEST(Timeout, HugeLimitIsNotAnImmediateTimeOut) {
  Runtime rt(2);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot::channel<int>();
    auto sender = rt.spawn([tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      co_await sleep_for(30ms);
      std::move(tx).send(1);
    });
    auto r = co_await timeout(Duration::seconds(99999999999), rx.recv());
    EXPECT_TRUE(r.has_value()) << "a deadline past the clock's range fired at once";
    co_await sender.join();
  });
}

TEST(Timeout, ErrorsOfTheOperationPassThrough) {
  Runtime rt(2);
  bool caught = false;
  block_on(rt, [&]() -> asio::awaitable<void> {
    try {
      co_await timeout(20s, []() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
      }());
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
  });
  EXPECT_TRUE(caught);
}

TEST(WallClock, ReplaceableAndAgesNeverNegative) {
  auto real = wall_now();
  EXPECT_LE(std::chrono::abs(real - std::chrono::system_clock::now()), std::chrono::seconds(5));
  ManualWallClock manual(WallTime(std::chrono::seconds(1000)));
  {
    ScopedWallClock use(manual);
    EXPECT_EQ(wall_now(), WallTime(std::chrono::seconds(1000)));
    manual.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(wall_now(), WallTime(std::chrono::milliseconds(1001500)));
  }
  EXPECT_NE(wall_now(), manual.now());
  auto t0 = WallTime(std::chrono::seconds(100));
  EXPECT_EQ(elapsed_since(t0, t0 + std::chrono::seconds(3)), std::chrono::seconds(3));
  EXPECT_EQ(elapsed_since(t0 + std::chrono::seconds(3), t0), nanoseconds::zero()) << "clock set back";
}
