// Where a new peer connection goes, from the loads alone: the busiest loop with room,
// another only when none has room, and a burst away from settled peers.
#include "placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using platform::rtc::detail::choose_loop;
using platform::rtc::detail::kAssumedPeerShare;
using platform::rtc::detail::kLoopHeadroom;
using platform::rtc::detail::LoopLoad;
using platform::rtc::detail::reckoned_load;

namespace {

TEST(Placement, ChoosesTheBusiestLoopWithRoom) {
  // Peers the assumed share fills a loop with.
  const auto full = static_cast<std::size_t>(std::lround(kLoopHeadroom / kAssumedPeerShare));
  const double h = kLoopHeadroom;
  struct Case {
    std::string name;
    // One LoopLoad per loop, in index order; the brace order is peers, fresh, busy and then
    // settled.
    std::vector<LoopLoad> loads;
    // The index choose_loop must return for these loads.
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
  // The case name is printed on failure to show which rule broke.
  for (const auto& c : cases) EXPECT_EQ(choose_loop(c.loads), c.chosen) << c.name;
}

TEST(Placement, KeepsABurstOffSettledPeers) {
  const double h = kLoopHeadroom;
  const bool settled = true;
  struct Case {
    std::string name;
    std::vector<LoopLoad> loads;
    std::size_t chosen;
  };
  // Fresh counts on a settled loop mark it as having just taken a peer: the cases expect the next
  // peer of a burst to go to an unused loop or a settling one with room, and back to the busiest
  // with room only when neither exists.
  const std::vector<Case> cases = {
      {"peers one after another share the settled loop", {{20, 0, 0.1, settled}, {}, {}}, 0},
      {"the second of a burst goes to an unused loop", {{20, 1, 0.1, settled}, {}, {}}, 1},
      {"the rest of the burst follows it", {{20, 1, 0.1, settled}, {5, 5, 0.02}, {}}, 1},
      {"peers still settling before a busier settled loop", {{20, 0, h * 0.8, settled}, {3, 0, 0.02}, {}}, 1},
      {"a settling loop without room is passed over", {{20, 1, 0.1, settled}, {2, 0, h}, {}}, 2},
      {"the busiest settled loop that took no peer", {{20, 0, 0.1, settled}, {30, 0, 0.15, settled}, {}}, 1},
      {"one that took a peer yields to another settled one", {{20, 0, 0.1, settled}, {30, 2, 0.15, settled}, {}}, 0},
      {"settled loops that all took one: an unused loop", {{20, 1, 0.1, settled}, {30, 2, 0.15, settled}, {}}, 2},
      {"no loop unused: the busiest with room", {{20, 1, 0.1, settled}, {30, 2, 0.15, settled}}, 1},
      {"settled and full everywhere: the least loaded", {{200, 1, 0.9, settled}, {180, 0, 0.6, settled}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_loop(c.loads), c.chosen) << c.name;
}

TEST(Placement, ReckonedLoadIsMeasuredPlusFreshButNeverBelowThePeersShare) {
  struct Case {
    LoopLoad load;
    double reckoned;
  };
  // Taken together, the cases expect busy plus fresh times the share, with fresh capped at peers,
  // and never less than peers times the share; for example, 100 quiet peers at 0.1 give 100
  // shares.
  const std::vector<Case> cases = {
      {{}, 0},
      {{10, 0, 0.2}, 0.2},
      {{10, 4, 0.2}, 0.2 + 4 * kAssumedPeerShare},
      {{100, 0, 0.1}, 100 * kAssumedPeerShare},
      {{2, 9, 0.1}, 0.1 + 2 * kAssumedPeerShare},  // fresh counts that left again are not peers
  };
  for (const auto& c : cases) {
    // DOUBLE_EQ allows a few units of rounding in the last place; the three fields are printed on
    // failure.
    EXPECT_DOUBLE_EQ(reckoned_load(c.load), c.reckoned) << c.load.peers << " " << c.load.fresh << " " << c.load.busy;
  }
}

}  // namespace
