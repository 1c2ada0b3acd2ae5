/*
 * Tests RwLock and Mutex on a four-thread runtime: sharing, arrival-order fairness, granting a run
 * of readers at once, cancellation by abort or time-out, grants racing deadlines, and exclusion
 * under load. until() polls waiting() so that each task is queued before the next step runs.
 */
#include "async/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "async/mutex.hpp"
#include "async/runtime.hpp"
#include "async/timeout.hpp"
#include "test_support.hpp"

using namespace platform::async;
using namespace platform::async::testing;

namespace {

// Guarded by a mutex because tasks log from different pool threads.
struct EventLog {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return events;
  }
};

}  // namespace

TEST(RwLock, ReadersShareAndWritersExclude) {
  Runtime rt(4);
  RwLock<int> lock(0);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();  // a second reader does not wait
    EXPECT_FALSE(lock.try_write());
    r1.unlock();
    EXPECT_FALSE(lock.try_write());
    r2.unlock();
    auto w = co_await lock.write();
    *w = 5;
    EXPECT_FALSE(lock.try_read());
    w.unlock();
    auto r3 = co_await lock.read();
    EXPECT_EQ(*r3, 5);
  });
}

// The order the connection table relies on: a reader that comes after a waiting writer waits
// behind it, even while the lock is only read-held.
TEST(RwLock, WaitingWriterIsNotOvertakenByLaterReaders) {
  Runtime rt(4);
  RwLock<int> lock(0);
  EventLog log;
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto held = co_await lock.read();
    auto writer = rt.spawn([&]() -> asio::awaitable<void> {
      auto w = co_await lock.write();
      log.add("writer");
      co_await sleep_for(20ms);
      log.add("writer done");
    });
    // The writer is queued before the reader is spawned, so the queue order is writer, then
    // reader.
    co_await until([&] { return lock.waiting() == 1; });
    auto reader = rt.spawn([&]() -> asio::awaitable<void> {
      auto r = co_await lock.read();
      log.add("late reader");
    });
    co_await until([&] { return lock.waiting() == 2; });
    // Only readers hold the lock, yet try_read fails because a writer is queued.
    EXPECT_FALSE(lock.try_read()) << "a newcomer passed a waiting writer";
    EXPECT_TRUE(log.get().empty());
    held.unlock();
    EXPECT_TRUE(co_await writer.join());
    EXPECT_TRUE(co_await reader.join());
  });
  // The late reader logs only after the writer has released the lock.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"writer", "writer done", "late reader"}));
}

TEST(RwLock, ReleaseGrantsTheWholeRunOfReadersAtTheFront) {
  Runtime rt(4);
  RwLock<int> lock(0);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    std::vector<Task<void>> readers;
    for (int i = 0; i < 3; ++i) {
      readers.push_back(rt.spawn([&]() -> asio::awaitable<void> {
        auto r = co_await lock.read();
        // Records the highest number of readers inside at once, raising most with a
        // compare-exchange loop.
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Each reader holds until all three have been inside together. Granting them one at a time
        // would never reach 3.
        co_await until([&] { return most.load() == 3; });
        --inside;
      }));
    }
    // All three readers are queued behind the writer before it releases.
    co_await until([&] { return lock.waiting() == 3; });
    w.unlock();
    for (auto& r : readers) EXPECT_TRUE(co_await r.join());
  });
  EXPECT_EQ(most.load(), 3);
}

// A writer that gives up while queued must not hold back the readers behind it, nor leave
// the lock taken.
TEST(RwLock, CancelledWaiterLeavesTheQueueAndNeverWedges) {
  Runtime rt(4);
  RwLock<int> lock(0);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto held = co_await lock.read();
    auto writer = rt.spawn([&]() -> asio::awaitable<void> { auto w = co_await lock.write(); });
    co_await until([&] { return lock.waiting() == 1; });
    auto reader = rt.spawn([&]() -> asio::awaitable<bool> {
      auto r = co_await lock.read();
      co_return r.owns_lock();
    });
    co_await until([&] { return lock.waiting() == 2; });
    writer.abort();
    auto gave_up = co_await writer.join();
    CO_ASSERT_TRUE(!gave_up.has_value());
    // The reader behind the cancelled writer is served while the first reader still holds.
    auto got = co_await timeout(20s, reader.join());
    CO_ASSERT_TRUE(got);
    EXPECT_TRUE(got.value().value());
    EXPECT_EQ(lock.waiting(), 0u);

    // The same through a time-out, the way an offer gives up on the table.
    auto late = co_await timeout(50ms, lock.write());
    EXPECT_FALSE(late.has_value());
    EXPECT_EQ(lock.waiting(), 0u);
    held.unlock();
    // Neither the aborted writer nor the timed-out one left the lock taken.
    EXPECT_TRUE(lock.try_write());
  });
}

TEST(RwLock, AbortedReaderDoesNotKeepTheLock) {
  Runtime rt(4);
  RwLock<int> lock(0);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    auto reader = rt.spawn([&]() -> asio::awaitable<void> { auto r = co_await lock.read(); });
    co_await until([&] { return lock.waiting() == 1; });
    reader.abort();
    auto end = co_await reader.join();
    CO_ASSERT_TRUE(!end);
    EXPECT_TRUE(end.error().cancelled());
    EXPECT_EQ(lock.waiting(), 0u);
    w.unlock();
    EXPECT_TRUE(lock.try_write());
  });
}

// Releases race the waiters' deadlines on four threads. Whatever wins each round, the lock
// must end up free: a grant that lands on a waiter that already gave up is handed back.
TEST(RwLock, GrantRacingCancellationIsReleased) {
  Runtime rt(4);
  RwLock<int> lock(0);
  block_on(rt, [&]() -> asio::awaitable<void> {
    // The fixed seed repeats the same waits, but the thread timing still varies from run to run.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
      auto held = co_await lock.write();
      // Deadlines of 0 to 399 µs, to land before, during or after the release.
      auto wait = std::chrono::microseconds(rng() % 400);
      std::vector<Task<bool>> waiters;
      for (int i = 0; i < 3; ++i) {
        waiters.push_back(rt.spawn([&lock, wait, i]() -> asio::awaitable<bool> {
          // Task 1 waits to read, and tasks 0 and 2 wait to write.
          if (i == 1) {
            auto r = co_await timeout(wait, lock.read());
            co_return r.has_value();
          }
          auto w = co_await timeout(wait, lock.write());
          co_return w.has_value();
        }));
      }
      co_await sleep_for(std::chrono::microseconds(rng() % 400));
      held.unlock();
      // Checks that each task ended without error, whether or not it got the lock.
      for (auto& t : waiters) EXPECT_TRUE(co_await t.join());
      // Bounded to 20s so a wedged lock fails the round instead of hanging the test.
      auto free = co_await timeout(20s, lock.write());
      if (!free) ADD_FAILURE() << "lock wedged in round " << round;
      CO_ASSERT_TRUE(free);
    }
  });
}

TEST(RwLock, ExcludesOnManyThreads) {
  Runtime rt(4);
  struct Data {
    long counter = 0;
    std::atomic<int> writers{0};
  };
  RwLock<Data> lock;
  std::atomic<bool> overlap{false};
  block_on(rt, [&]() -> asio::awaitable<void> {
    std::vector<Task<void>> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.push_back(rt.spawn([&, t]() -> asio::awaitable<void> {
        for (int i = 0; i < 300; ++i) {
          // For each t, exactly 100 of the 300 values of i read, so every task writes 200 times
          // and 8 tasks make 8 * 200 increments.
          if ((i + t) % 3 == 0) {
            auto r = co_await lock.read();
            if (r->writers.load() != 0) overlap = true;
          } else {
            auto w = co_await lock.write();
            // A nonzero count before the increment means another writer was inside at the same
            // time.
            if (w->writers.fetch_add(1) != 0) overlap = true;
            ++w->counter;
            w->writers.fetch_sub(1);
          }
        }
      }));
    }
    for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
  });
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(lock.try_read()->counter, 8 * 200);
}

TEST(Mutex, GrantsInArrivalOrderAndSkipsCancelledWaiters) {
  Runtime rt(4);
  Mutex<std::vector<int>> mutex;
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto held = co_await mutex.lock();
    std::vector<Task<void>> waiters;
    for (int i = 0; i < 5; ++i) {
      waiters.push_back(rt.spawn([&, i]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        g->push_back(i);
      }));
      // Each waiter is queued before the next is spawned, so the queue holds 0 to 4 in order.
      co_await until([&, i] { return mutex.waiting() == std::size_t(i) + 1; });
    }
    // Aborting the waiter that pushes 2 makes the queue shrink to four.
    waiters[2].abort();
    co_await until([&] { return mutex.waiting() == 4; });
    held.unlock();
    for (auto& w : waiters) co_await w.join();
    auto g = co_await mutex.lock();
    // The remaining waiters run in arrival order, and 2 is missing.
    EXPECT_EQ(*g, (std::vector<int>{0, 1, 3, 4}));
  });
}
