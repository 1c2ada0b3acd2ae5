// ctest labels: tsan
// What C code calls never lets an exception through: work posted to a loop, a loop's
// timer and usrsctp's output callback each throw once here, and each time the process
// goes on, with the exception's text in the log.

#include "log/log.hpp"
#include "loop.hpp"
#include "timer.hpp"
#include "sctp_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform::rtc::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Waits on the test thread for the loop to run `fn`.
template <class Fn>
auto on_loop(Fn fn) {
  std::promise<decltype(fn())> done;
  auto future = done.get_future();
  Loop::instance().post([&] {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      done.set_value();
    } else {
      done.set_value(fn());
    }
  });
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

std::vector<std::string> errors(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.level == log::Level::Error) out.push_back(record.target + ": " + record.message);
  }
  return out;
}

TEST(CCallbacksTest, PostedWorkThatThrowsIsLoggedAndTheRestOfItsBatchRuns) {
  log::Capture capture;
  std::promise<void> released;
  auto release = released.get_future().share();
  bool after = false;
  // Held up, so that the throwing work and the one behind it run in one batch.
  Loop::instance().post([release] { release.wait(); });
  Loop::instance().post([] { throw std::runtime_error("posted work failed"); });
  Loop::instance().post([&] { after = true; });
  released.set_value();
  EXPECT_TRUE(on_loop([&] { return after; }));
  EXPECT_THAT(errors(capture), Contains("rtc: work posted to a loop threw an exception, dropped: posted work failed"));
}

TEST(CCallbacksTest, TimerThatThrowsStopsAndTheLoopGoesOn) {
  log::Capture capture;
  auto timer = std::make_shared<Timer>();
  std::promise<void> fired;
  on_loop([&] {
    timer->start(1, [&fired]() -> bool {
      fired.set_value();
      throw std::length_error("timer work failed");
    });
  });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(on_loop([&] { return timer->active(); }));
  on_loop([&] { timer.reset(); });
  EXPECT_THAT(errors(capture), Contains("rtc: a loop's timer threw an exception, dropped: timer work failed"));
}

TEST(CCallbacksTest, UsrsctpOutputThatThrowsIsAPacketLost) {
  log::Capture capture;
  rtc_test::TestLoop loop;
  auto peer = rtc_test::ScriptedPeer::create(loop.context());
  int packets = 0;
  peer->send_packet = [&](std::span<const std::uint8_t>) {
    ++packets;
    throw std::runtime_error("wire cut");
  };
  peer->start();  // its INIT goes out from inside usrsctp_connect
  EXPECT_GE(packets, 1);
  loop.settle();
  EXPECT_THAT(errors(capture), Contains("rtc: usrsctp's output callback threw an exception, dropped: wire cut"));
  peer.reset();
}

}  // namespace
}  // namespace platform::rtc::detail
