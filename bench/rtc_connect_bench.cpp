// Offer -> connected against a libwebrtc peer (@roamhq/wrtc) on the namespace's veth:
// from the moment the offer is in hand until the stack reports connected, with the
// answer (after gathering) handed to the peer on the way. Target: median <= 60 ms.
//
//   scripts/netns-run -- build/bench/rtc_connect_bench [rounds]
#include "rtc_testing/support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace rtc_test;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (!std::getenv("QUARVELIN_ROOT")) setenv("QUARVELIN_ROOT", QUARVELIN_SOURCE_ROOT, 1);
  auto api = rtc::make_api({}, {}, {});
  if (!api) {
    std::fprintf(stderr, "make_api: %s\n", api.error().c_str());
    return 1;
  }
  Offerer offerer("wrtc");
  std::vector<double> ms;
  std::string offer = offerer.offer();
  for (int i = 0; i < rounds + 1; ++i) {
    auto pc = *(*api)->create_peer_connection({});
    StateLog states;
    pc->on_connection_state_change(states.handler());
    auto start = std::chrono::steady_clock::now();
    auto desc = answer(*pc, offer);
    offerer.send({{"answer", desc.sdp}});
    if (!states.wait_for(rtc::PeerConnectionState::Connected, 20s)) {
      std::fprintf(stderr, "round %d: not connected\n", i);
      return 1;
    }
    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i > 0) ms.push_back(elapsed);  // the first round warms up node and the loop
    await(pc->close());
    offerer.send({{"again", true}});
    offer = offerer.offer();
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf(
      "offer -> connected, libwebrtc peer on the veth, %d rounds: median %.1f ms, p90 %.1f ms, "
      "min %.1f ms, max %.1f ms (target: median <= 60 ms)\n",
      rounds, at(0.5), at(0.9), ms.front(), ms.back());
  return 0;
}
