#pragma once
// Which loop a new peer connection goes to, from what is known of each loop's load: the
// busiest that still has room for one more, so a few peers share one thread that sleeps
// and wakes once for several of them, and further loops take peers only as load grows.
// A burst of new peers stays off loops whose peers are testing: a handshake holds its loop
// for milliseconds, which every echo of that loop waits out.
// Pure: no threads, no clock.

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::rtc::detail {

// What placement knows of one loop.
struct LoopLoad {
  std::size_t peers = 0;  // peer connections on it now
  std::size_t fresh = 0;  // of which placed since `busy` was measured
  double busy = 0;        // share of its thread's time spent working over the last window
  bool settled = false;   // one of its peers was placed kSettleMicroseconds ago or more
};

// A loop counts as at most this busy when it takes a peer: room left for bursts and for
// the handshakes of peers still arriving, and for peers that cost more than assumed: at
// half a core the bench's 500 testers left the busiest loop 62 % busy.
inline constexpr double kLoopHeadroom = 0.25;
// What one peer is assumed to cost before its own load shows (a tester at 64 messages a
// second took about this share of a core in the bench), so peers placed in a burst, or
// connected but not yet sending, are not all piled on one loop.
inline constexpr double kAssumedPeerShare = 0.004;

// A peer placed this long ago is connected and testing by now (or never will be): a class
// starting together arrives within a second, and its peers connect in a fraction of one, so
// none of them is settled while the others arrive.
inline constexpr std::int64_t kSettleMicroseconds = 2'000'000;

// The loop's load as placement reckons it: what was measured plus what the peers placed
// since may add, and never less than the assumed share of each of its peers.
double reckoned_load(const LoopLoad& load, double peer_share = kAssumedPeerShare);
// The index of the loop a new peer goes to, of those with peers and room for one more: the
// busiest without settled peers; else the busiest that took no peer since it was measured
// (one new peer a window beside settled ones); else the first loop without peers; else
// the busiest with room; else the least loaded. So peers arriving a window apart still
// share a loop, while a burst goes to a loop of its own once the first of it went beside
// settled peers. `loads` is not empty; ties go to the lower index.
std::size_t choose_loop(std::span<const LoopLoad> loads, double peer_share = kAssumedPeerShare);

}  // namespace platform::rtc::detail
