// ctest labels: tsan
// Operations complete on the caller's executor and a cancelled wait ends at once, even
// while the loop thread is busy.
#include "loop.hpp"
#include "rtc_testing/support.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <future>

using namespace rtc_test;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

TEST(LoopCallTest, CompletesOnTheCallersExecutor) {
  auto api = rtc::make_api({}, {}, {});
  ASSERT_TRUE(api);
  auto pc = *(*api)->create_peer_connection({});
  asio::thread_pool pool(1);
  std::promise<std::pair<bool, std::string>> done;
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        // Named, not a temporary: g++ 12 mishandles temporaries of a co_await expression.
        rtc::SessionDescription garbage{rtc::SdpType::Offer, "garbage"};
        auto result = co_await pc->set_remote_description(garbage);
        bool on_pool = pool.get_executor().running_in_this_thread();
        done.set_value({on_pool, result ? std::string() : result.error()});
      },
      asio::detached);
  auto [on_executor, error] = done.get_future().get();
  EXPECT_TRUE(on_executor);
  EXPECT_NE(error.find("not SDP"), std::string::npos) << error;
  pool.join();
}

TEST(LoopCallTest, CancelledWaitEndsWhileTheLoopIsBusy) {
  auto api = rtc::make_api({}, {}, {});
  ASSERT_TRUE(api);
  auto pc = *(*api)->create_peer_connection({});
  std::promise<void> release;
  auto released = release.get_future().share();
  // Whichever loop the connection was placed on.
  for (auto* loop : platform::rtc::detail::Loop::all()) loop->post([released] { released.wait(); });

  asio::io_context io;
  std::optional<std::variant<rtc::Result<void>, std::monostate>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 50ms);
        // Named, as above.
        rtc::SessionDescription offer{rtc::SdpType::Offer, sample_offer()};
        auto winner = co_await (pc->set_remote_description(offer) || timer.async_wait(asio::use_awaitable));
        if (winner.index() == 0) outcome.emplace(std::get<0>(std::move(winner)));
        else outcome.emplace(std::monostate{});
      },
      asio::detached);
  io.run_for(5s);  // returns once the race is decided: the loop is still blocked
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->index(), 1u) << "the operation won although the loop was blocked";
  release.set_value();
  // The work still runs on the loop; a later operation sees its effect.
  auto again = await(pc->set_remote_description({rtc::SdpType::Offer, sample_offer()}));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("already"), std::string::npos) << again.error();
  EXPECT_TRUE(await(pc->close()));
}
