#pragma once
// Which loop a new peer connection goes to, from what is known of each loop's load: the
// busiest that still has room for one more, so a few peers share one thread that sleeps
// and wakes once for several of them, and further loops take peers only as load grows.
// Pure: no threads, no clock.

#include <cstddef>
#include <span>

namespace platform::rtc::detail {

// What placement knows of one loop.
struct LoopLoad {
  std::size_t peers = 0;  // peer connections on it now
  std::size_t fresh = 0;  // of which placed since `busy` was measured
  double busy = 0;        // share of its thread's time spent working over the last window
};

// A loop counts as at most this busy when it takes a peer: room left for bursts and for
// the handshakes of peers still arriving, and for peers that cost more than assumed: at
// half a core the bench's 500 testers left the busiest loop 62 % busy.
inline constexpr double kLoopHeadroom = 0.25;
// What one peer is assumed to cost before its own load shows (a tester at 64 messages a
// second took about this share of a core in the bench), so peers placed in a burst, or
// connected but not yet sending, are not all piled on one loop.
inline constexpr double kAssumedPeerShare = 0.004;

// The loop's load as placement reckons it: what was measured plus what the peers placed
// since may add, and never less than the assumed share of each of its peers.
double reckoned_load(const LoopLoad& load, double peer_share = kAssumedPeerShare);
// The index of the loop a new peer goes to: the busiest of those with peers and room for
// one more; without one, the first loop without peers; without one, the least loaded.
// `loads` is not empty; ties go to the lower index.
std::size_t choose_loop(std::span<const LoopLoad> loads, double peer_share = kAssumedPeerShare);

}  // namespace platform::rtc::detail
