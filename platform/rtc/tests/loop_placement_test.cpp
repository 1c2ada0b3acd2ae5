// ctest labels: tsan
// Placement on the real loops: placing and releasing from many threads at once keeps the
// counts right, quiet peers share a loop until it is full, and a loop counts as settled
// while a peer placed long enough ago is on it (the choice itself: placement_test.cpp).
#include "loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using platform::rtc::detail::kAssumedPeerShare;
using platform::rtc::detail::kLoopHeadroom;
using platform::rtc::detail::kSettleMicroseconds;
using platform::rtc::detail::Loop;

namespace {

// The real loops, placed on from several threads (as the async runtime's do) while
// their threads measure themselves.
TEST(LoopPlacement, PlacingFromManyThreadsKeepsCounts) {
  const auto loops = Loop::all();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      std::vector<std::shared_ptr<Loop::Placement>> held;
      for (int i = 0; i < kEach; ++i) {
        held.push_back(Loop::place());
        if (i % 3 == 0) held.erase(held.begin());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const Loop* loop : loops) EXPECT_EQ(loop->placed(), 0u);
}

TEST(LoopPlacement, QuietPeersShareOneLoopUntilItIsFull) {
  const auto loops = Loop::all();
  std::vector<std::shared_ptr<Loop::Placement>> held;
  for (int i = 0; i < 10; ++i) held.push_back(Loop::place());
  for (const auto& p : held) EXPECT_EQ(&p->loop(), &held.front()->loop());
  if (loops.size() > 1) {
    const auto full = static_cast<std::size_t>(std::lround(kLoopHeadroom / kAssumedPeerShare));
    while (held.size() < full + 1) held.push_back(Loop::place());
    EXPECT_NE(&held.back()->loop(), &held.front()->loop()) << "a full loop took another peer";
  }
  held.clear();
  for (const Loop* loop : loops) EXPECT_EQ(loop->placed(), 0u);
}

TEST(LoopPlacement, APeerShareAtTheHeadroomPutsOnePeerOnEachLoop) {
  const auto loops = Loop::all();
  Loop::set_peer_share(kLoopHeadroom);
  std::vector<std::shared_ptr<Loop::Placement>> held;
  for (std::size_t i = 0; i < 2 * loops.size(); ++i) held.push_back(Loop::place());
  Loop::set_peer_share(kAssumedPeerShare);
  for (const Loop* loop : loops) EXPECT_EQ(loop->placed(), 2u);
}

TEST(LoopPlacement, APeerPlacedLongEnoughAgoSettlesItsLoop) {
  const auto placed = std::chrono::steady_clock::now();
  auto peer = Loop::place();
  Loop& loop = peer->loop();
  const std::chrono::microseconds settle(kSettleMicroseconds);
  if (std::chrono::steady_clock::now() - placed < settle) {
    EXPECT_FALSE(loop.load().settled);
  }
  std::this_thread::sleep_for(settle + std::chrono::milliseconds(50));
  EXPECT_TRUE(loop.load().settled);
  peer.reset();
  EXPECT_FALSE(loop.load().settled) << "a peer that left still counts";
}

}  // namespace
