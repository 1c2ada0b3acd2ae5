#include "placement.hpp"

#include <algorithm>

namespace platform::rtc::detail {

double reckoned_load(const LoopLoad& load, double peer_share) {
  const double fresh = double(std::min(load.fresh, load.peers));
  return std::max(load.busy + fresh * peer_share, double(load.peers) * peer_share);
}

std::size_t choose_loop(std::span<const LoopLoad> loads, double peer_share) {
  std::size_t roomy = loads.size(), unused = loads.size(), least = 0;
  double roomy_load = -1, least_load = 2;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    const double load = reckoned_load(loads[i], peer_share);
    // A loop whose peers have all left, however busy its last window, is a new one.
    if (loads[i].peers > 0 && load + peer_share <= kLoopHeadroom && load > roomy_load) {
      roomy = i;
      roomy_load = load;
    }
    if (loads[i].peers == 0 && unused == loads.size()) unused = i;
    if (load < least_load) {
      least = i;
      least_load = load;
    }
  }
  if (roomy < loads.size()) return roomy;
  if (unused < loads.size()) return unused;
  return least;
}

}  // namespace platform::rtc::detail
