/*
 * Tests spawned tasks: join returns the value or a JoinError, abort ends a task at a suspension
 * point as Cancelled, an exception becomes Failed with its text, an abort after the end keeps the
 * result, and dropping the handle leaves the task running.
 */
#include "async/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "async/oneshot.hpp"
#include "async/runtime.hpp"
#include "test_support.hpp"

using namespace platform::async;
using namespace platform::async::testing;

TEST(Task, JoinGivesTheResult) {
  Runtime rt(2);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto answer = rt.spawn([]() -> asio::awaitable<int> {
      co_await sleep_for(5ms);
      co_return 42;
    });
    auto r = co_await answer.join();
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
    // After join the task reads as finished.
    EXPECT_TRUE(answer.is_finished());

    // A result type without a default constructor travels too.
    auto text = rt.spawn([]() -> asio::awaitable<base::Result<int, std::string>> { co_return base::unexpected("no"); });
    auto t = co_await text.join();
    CO_ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->error(), "no");
  });
}

TEST(Task, AbortEndsAWaitingTaskAsCancelled) {
  Runtime rt(2);
  std::atomic<bool> reached_end{false};
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot::channel<int>();
    auto stuck = rt.spawn([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
      // tx stays alive until the end of the test body, so recv waits instead of seeing a closed
      // channel.
      co_await rx.recv();  // never sent
      reached_end = true;
    });
    co_await sleep_for(10ms);
    EXPECT_FALSE(stuck.is_finished());
    stuck.abort();
    auto end = co_await stuck.join();
    CO_ASSERT_TRUE(!end.has_value());
    EXPECT_TRUE(end.error().cancelled());
    // The code after the aborted wait never ran.
    EXPECT_FALSE(reached_end.load());
    (void)tx;
  });
}

TEST(Task, AbortTakesEffectAtTheNextSuspensionPoint) {
  Runtime rt(2);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto sleeper = rt.spawn([]() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); });
    // The abort may arrive before the body reaches its sleep, and the test still expects Cancelled
    // rather than an hour's wait.
    sleeper.abort();
    auto end = co_await sleeper.join();
    CO_ASSERT_TRUE(!end.has_value());
    EXPECT_TRUE(end.error().cancelled());
  });
}

TEST(Task, ExceptionIsReportedAsFailure) {
  Runtime rt(2);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto bad = rt.spawn([]() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("bind failed");
    });
    auto end = co_await bad.join();
    CO_ASSERT_TRUE(!end.has_value());
    EXPECT_FALSE(end.error().cancelled());
    // The exception's message becomes the error's text.
    EXPECT_EQ(end.error().what, "bind failed");
  });
}

TEST(Task, AbortAfterTheEndKeepsTheResult) {
  Runtime rt(2);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto quick = rt.spawn([]() -> asio::awaitable<int> { co_return 7; });
    co_await until([&] { return quick.is_finished(); });
    // The task has already ended, so abort has nothing to cancel and join still gives 7.
    quick.abort();
    auto r = co_await quick.join();
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
  });
}

TEST(Task, DroppedHandleLeavesTheTaskRunning) {
  Runtime rt(2);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot::channel<int>();
    {
      // The handle is destroyed at the end of this block, but the task keeps running and sends 3.
      auto detached = rt.spawn([tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        co_await sleep_for(10ms);
        std::move(tx).send(3);
      });
    }
    auto got = co_await rx.recv();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 3);
  });
}
