// Connect, echo one message, close, over and over with a libwebrtc peer: the server's
// open file descriptors and resident memory, printed as they go, must stay flat.
//
//   scripts/netns-run -- build/bench/rtc_cycle_bench [cycles=1000]
#include "rtc_testing/channel_echo.hpp"

#include <cstdio>
#include <cstdlib>

using namespace rtc_test;

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  // Sets QUARVELIN_ROOT to the compile-time source root only when the environment lacks it.
  if (!std::getenv("QUARVELIN_ROOT")) setenv("QUARVELIN_ROOT", QUARVELIN_SOURCE_ROOT, 1);
  auto made = rtc::make_api({}, {}, {});
  if (!made) {
    std::fprintf(stderr, "make_api: %s\n", made.error().c_str());
    return 1;
  }
  auto api = *made;
  ChannelPeer peer("wrtc");
  std::printf("%8s %6s %12s\n", "cycle", "fds", "RSS KiB");
  std::printf("%8d %6zu %12zu\n", 0, open_fds(), resident_kib());
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= cycles; ++i) {
    {
      Echo echo(*api, false);
      peer.connect(echo);
      // Channel 0 asks the peer to echo one message; anything but exactly one received ends the
      // bench.
      auto result = peer.run(0, {{"run", "echo"}, {"count", 1}});
      if (result["received"].get<int>() != 1) {
        std::fprintf(stderr, "cycle %d: no echo\n", i);
        return 1;
      }
      // The peer closes first; the server's connection must then report Closed within 20 s before
      // the Echo is destroyed.
      peer.send(0, {{"close", true}});
      peer.expect(0, "closed");
      if (!echo.states().wait_for(rtc::PeerConnectionState::Closed, 20s)) {
        std::fprintf(stderr, "cycle %d: not closed\n", i);
        return 1;
      }
    }
    // One row every 100 cycles.
    if (i % 100 == 0) std::printf("%8d %6zu %12zu\n", i, open_fds(), resident_kib());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d cycles in %.1f s (%.0f ms each)\n", cycles, seconds, seconds * 1000 / cycles);
  // Tells the peer process to exit.
  peer.send(0, {{"quit", true}});
  return 0;
}
