#include "placement.hpp"

#include <algorithm>

namespace platform::rtc::detail {

double reckoned_load(const LoopLoad& load, double peer_share) {
  const double fresh = double(std::min(load.fresh, load.peers));
  return std::max(load.busy + fresh * peer_share, double(load.peers) * peer_share);
}

std::size_t choose_loop(std::span<const LoopLoad> loads, double peer_share) {
  const std::size_t none = loads.size();
  // The busiest loop with peers and room for one more of those `admits` lets take it.
  auto busiest = [&](auto admits) {
    std::size_t chosen = none;
    double chosen_load = -1;
    for (std::size_t i = 0; i < loads.size(); ++i) {
      const double load = reckoned_load(loads[i], peer_share);
      // A loop whose peers have all left, however busy its last window, is a new one.
      if (loads[i].peers > 0 && load + peer_share <= kLoopHeadroom && load > chosen_load && admits(loads[i])) {
        chosen = i;
        chosen_load = load;
      }
    }
    return chosen;
  };
  if (auto i = busiest([](const LoopLoad& l) { return !l.settled; }); i != none) return i;
  // Every loop with room left has settled peers now.
  if (auto i = busiest([](const LoopLoad& l) { return l.fresh == 0; }); i != none) return i;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    if (loads[i].peers == 0) return i;
  }
  if (auto i = busiest([](const LoopLoad&) { return true; }); i != none) return i;
  std::size_t least = 0;
  double least_load = 2;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    if (const double load = reckoned_load(loads[i], peer_share); load < least_load) {
      least = i;
      least_load = load;
    }
  }
  return least;
}

}  // namespace platform::rtc::detail
