// A peer that makes the engine log (10,000 oversized messages, one WARN each until the
// limit of repeated lines holds them to a summary a second) while standard output is a pipe
// nobody reads, and a second peer's round trips meanwhile, one packet at a time, against the
// same round trips without the flood. The bench fills the log's queue itself once the
// flood's first line is in it, and prints the lines the flood made per second. Target: p99 under 5 ms during the
// flood. Both peers are libwebrtc (@roamhq/wrtc), each in its own node process, on the
// namespace's veth.
//
//   scripts/netns-run -- build/bench/log_flood_bench [flood messages] [pings]
#include "async/runtime.hpp"
#include "engine/offer.hpp"
#include "engine/webrtc_api.hpp"
#include "log/log.hpp"
#include "rtc_testing/support.hpp"
#include "process_figures.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace rtc_test;
using nlohmann::json;
namespace async = platform::async;

namespace {

constexpr const char* kPeerScript = "../../../engine/tests/ping_peer.mjs";

json expect(Offerer& peer, const std::string& key) {
  auto msg = peer.next("id", std::chrono::minutes(10));
  if (!msg || !msg->contains(key)) throw std::runtime_error("peer: no " + key + (msg ? ": " + msg->dump() : ""));
  return *msg;
}

struct FloodLines {
  int lines = 0;
  std::uint64_t events = 0;
};

void connect(Offerer& peer, async::Runtime& runtime, const std::shared_ptr<const engine::EngineState>& state) {
  peer.send({{"id", 0}, {"new", json::object()}});
  auto offer = expect(peer, "offer")["offer"].get<std::string>();
  auto answered = async::block_on(runtime, engine::process_offer(state, {engine::SdpType::offer, offer}, "10.201.0.1"));
  if (!answered) throw std::runtime_error("process_offer: " + answered.error().message);
  peer.send({{"id", 0}, {"answer", answered->answer.sdp}});
  expect(peer, "open");
}

json pings(Offerer& peer, int count) {
  peer.send({{"id", 0}, {"run", "pings"}, {"count", count}, {"window", 1}, {"timeoutMs", 5000}});
  return expect(peer, "result")["result"];
}

}  // namespace

int main(int argc, char** argv) {
  const int flood = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (!std::getenv("QUARVELIN_ROOT")) setenv("QUARVELIN_ROOT", QUARVELIN_SOURCE_ROOT, 1);
  signal(SIGPIPE, SIG_IGN);

  engine::ServerConfig config;
  config.stun_enabled = false;
  auto api = engine::build_webrtc_api(config);
  if (!api) {
    std::fprintf(stderr, "build_webrtc_api: %s\n", api.error().c_str());
    return 1;
  }
  async::Runtime runtime(2);
  auto state = engine::make_engine_state(*api, config);
  Offerer flooder("wrtc", kPeerScript);
  Offerer pinger("wrtc", kPeerScript);
  connect(flooder, runtime, state);
  connect(pinger, runtime, state);

  // Standard output becomes a small pipe that nobody reads; the figures follow once it is back.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);

  pings(pinger, 200);  // warm-up
  const json quiet = pings(pinger, count);
  const std::uint64_t dropped_before = platform::log::dropped_lines();
  const std::string too_large = "Message too large: 65537 bytes, dropping";
  platform::log::Capture capture;
  const auto flood_start = std::chrono::steady_clock::now();
  flooder.send({{"id", 0}, {"run", "flood"}, {"count", flood}, {"size", 65537}});
  auto flood_lines = [&] {
    FloodLines f;
    for (auto& r : capture.records()) {
      if (r.message == too_large) {
        ++f.lines;
        ++f.events;
      } else if (r.message.starts_with(too_large + " (... ")) {
        ++f.lines;
        f.events += std::stoull(r.message.substr(too_large.size() + 6));
      }
    }
    return f;
  };
  while (flood_lines().lines == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const platform::log::Target filler("log_flood_bench_filler");
  for (int i = 0; platform::log::dropped_lines() == dropped_before; ++i) filler.info("filler line {}", i);
  const json loud = pings(pinger, count);
  const json flooded = expect(flooder, "result")["result"];
  const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  const FloodLines made = flood_lines();
  const std::uint64_t dropped = platform::log::dropped_lines() - dropped_before;

  // Read the pipe until the queue is empty, then put standard output back.
  std::size_t drained = 0;
  char buf[65536];
  while (!platform::log::flush(std::chrono::milliseconds(10))) {
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) drained += static_cast<std::size_t>(n);
  }
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) drained += static_cast<std::size_t>(n);
  dup2(saved, STDOUT_FILENO);

  auto line = [&](const char* name, const json& r) {
    std::printf("  %-34s p50 %.3f ms  p99 %.3f ms  %d of %d answered\n", name, r["p50"].get<double>(),
                r["p99"].get<double>(), r["received"].get<int>(), count);
  };
  std::printf(
      "second peer's round trips, one valid PingMessage at a time, standard output a 4 KiB pipe nobody reads:\n");
  line("no flood", quiet);
  line("flood from the first peer", loud);
  std::printf("  flood: %d messages of 65,537 bytes sent; %llu log lines dropped; %zu bytes written once read\n",
              flooded["sent"].get<int>(), static_cast<unsigned long long>(dropped), drained);
  std::printf(
      "  the flood's lines: %d in %.1f s (%.1f a second) for %llu oversized messages counted so far "
      "(%.0f a second)\n",
      made.lines, flood_seconds, made.lines / flood_seconds, static_cast<unsigned long long>(made.events),
      static_cast<double>(made.events) / flood_seconds);
  std::printf("  target: p99 under 5 ms during the flood; load average now %.1f\n", bench::load_average());
  return 0;
}
