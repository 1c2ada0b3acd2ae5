// ctest labels: tsan
// Where a new peer connection goes: the busiest loop with room, another only when none has
// room; and placing and releasing from many threads at once keeps the counts right.
#include "loop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using platform::rtc::detail::choose_loop;
using platform::rtc::detail::kAssumedPeerShare;
using platform::rtc::detail::kLoopHeadroom;
using platform::rtc::detail::Loop;
using platform::rtc::detail::LoopLoad;
using platform::rtc::detail::reckoned_load;

namespace {

TEST(LoopPlacement, ChoosesTheBusiestLoopWithRoom) {
  // Peers the assumed share fills a loop with.
  const auto full = static_cast<std::size_t>(std::lround(kLoopHeadroom / kAssumedPeerShare));
  const double h = kLoopHeadroom;
  struct Case {
    std::string name;
    std::vector<LoopLoad> loads;
    std::size_t chosen;
  };
  const std::vector<Case> cases = {
      {"nothing placed yet: the first loop", {{}, {}, {}}, 0},
      {"one loop: it, even when full", {{500, 0, 0.95}}, 0},
      {"a few peers stay together", {{3, 0, 0.02}, {}, {}}, 0},
      {"the busier of two with room", {{10, 0, h * 0.2}, {40, 0, h * 0.6}, {}}, 1},
      {"measured load counts, not peers", {{full / 2, 0, h * 0.1}, {2, 0, h * 0.8}, {}}, 1},
      {"a loop over the headroom takes no more", {{20, 0, h * 1.2}, {}, {}}, 1},
      {"room for one more peer is needed", {{1, 0, kLoopHeadroom - kAssumedPeerShare / 2}, {}}, 1},
      {"peers not yet measured fill it", {{full, full, 0.01}, {}, {}}, 1},
      {"fresh peers add to the measured load", {{30, 20, h * 0.9}, {}}, 1},
      {"peers count even when quiet", {{full, 0, 0}, {}}, 1},
      {"quiet peers short of filling it", {{full - 2, 0, 0}, {}}, 0},
      {"a loop whose peers left is not the busiest", {{5, 0, 0.05}, {0, 0, 0.45}, {}}, 0},
      {"the first unused loop when all used are full", {{200, 0, 0.7}, {}, {}, {}}, 1},
      {"an unused loop between full ones", {{200, 0, 0.7}, {300, 0, 0.9}, {0, 0, 0.3}, {}}, 2},
      {"all in use and full: the least loaded", {{200, 0, 0.9}, {180, 0, 0.6}, {300, 0, 0.8}}, 1},
      {"ties go to the lower index", {{10, 0, 0.2}, {10, 0, 0.2}}, 0},
      {"one busy peer fills a loop", {{1, 0, 1.0}, {1, 0, 0.1}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_loop(c.loads), c.chosen) << c.name;
}

TEST(LoopPlacement, ReckonedLoadIsMeasuredPlusFreshButNeverBelowThePeersShare) {
  struct Case {
    LoopLoad load;
    double reckoned;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{10, 0, 0.2}, 0.2},
      {{10, 4, 0.2}, 0.2 + 4 * kAssumedPeerShare},
      {{100, 0, 0.1}, 100 * kAssumedPeerShare},
      {{2, 9, 0.1}, 0.1 + 2 * kAssumedPeerShare},  // fresh counts that left again are not peers
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(reckoned_load(c.load), c.reckoned) << c.load.peers << " " << c.load.fresh << " " << c.load.busy;
  }
}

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

}  // namespace
