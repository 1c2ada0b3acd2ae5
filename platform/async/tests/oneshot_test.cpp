/*
 * Tests one-shot channels on a runtime. A value arrives whether it is sent before or during the
 * wait, a dropped end closes the channel, a wait cancelled by a time-out loses nothing, and Unit
 * carries a bare signal.
 */
#include "async/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "async/runtime.hpp"
#include "async/timeout.hpp"
#include "test_support.hpp"

using namespace platform::async;
using namespace platform::async::testing;

TEST(Oneshot, ValueSentBeforeOrDuringTheWaitArrives) {
  Runtime rt(2);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot::channel<std::uint16_t>();
    EXPECT_TRUE(std::move(tx).send(4000));
    auto early = co_await rx.recv();
    CO_ASSERT_TRUE(early.has_value());
    EXPECT_EQ(*early, 4000);

    auto [tx2, rx2] = oneshot::channel<std::string>();
    // The plain thread sends after 20ms, so recv has already suspended and is woken from another
    // thread.
    std::thread sender([tx = std::move(tx2)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::move(tx).send("late");
    });
    auto late = co_await rx2.recv();
    sender.join();
    CO_ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, "late");
  });
}

TEST(Oneshot, DroppedSenderClosesTheChannel) {
  Runtime rt(2);
  block_on(rt, [&]() -> asio::awaitable<void> {
    // Dropped before the receiver looks.
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    // The receiver sees an empty optional once the sender is gone.
    EXPECT_FALSE((co_await rx.recv()).has_value());

    // Dropped while the receiver waits.
    auto [tx2, rx2] = oneshot::channel<int>();
    // The test and the task share the sender, so the channel closes only when the task resets the
    // last reference after 20ms.
    auto holder = std::make_shared<oneshot::Sender<int>>(std::move(tx2));
    auto drop = rt.spawn([holder]() mutable -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      holder.reset();
    });
    holder.reset();
    EXPECT_FALSE((co_await rx2.recv()).has_value());
    co_await drop.join();
  });
}

TEST(Oneshot, SendWithoutReceiverIsLostQuietly) {
  auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // With the receiver dropped, sending fails and the value is discarded.
  EXPECT_FALSE(std::move(tx).send(std::make_unique<int>(1)));
  oneshot::Sender<int> empty;
  // A default-constructed sender has no channel, so send reports failure.
  EXPECT_FALSE(std::move(empty).send(1));
}

TEST(Oneshot, CancelledWaitLosesNothing) {
  Runtime rt(2);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot::channel<int>();
    // The time-out cancels the recv after 30ms.
    auto first = co_await timeout(30ms, rx.recv());
    EXPECT_FALSE(first.has_value()) << "nothing was sent yet";
    // An empty outer optional means no value yet while the channel is still open, so the cancelled
    // recv left the channel usable.
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_TRUE(std::move(tx).send(9));
    auto second = co_await timeout(20s, rx.recv());
    CO_ASSERT_TRUE(second.has_value());
    CO_ASSERT_TRUE(second->has_value());
    // Result, then optional, then the int, so two dereferences are needed.
    EXPECT_EQ(**second, 9);
    // The value is taken once; afterwards the channel reads as closed.
    auto again = rx.try_recv();
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  });
}

TEST(Oneshot, UnitChannelCarriesAStopSignal) {
  Runtime rt(2);
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot::channel<Unit>();
    auto waiter = rt.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<bool> {
      auto got = co_await rx.recv();
      co_return got.has_value();
    });
    co_await sleep_for(10ms);
    std::move(tx).send(Unit{});
    auto end = co_await waiter.join();
    CO_ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(*end);
  });
}
