// Many offers at once, as a full room of testers opening the page together: every offer
// is in hand first, then all are answered concurrently from a small async runtime, the
// answers go to the peers (the load clients of load_clients.hpp: QUARVELIN_BENCH_CLIENT,
// QUARVELIN_CLIENT_CPUS), and each connection's data channel opens. Prints offer-to-answer (answer complete, after
// gathering) and offer-to-connected, both from the moment every offer was in hand, and
// resident memory per connected peer. Marks: offer-to-answer p50 <= 100 ms, <= 256 KiB
// per peer.
//
//   scripts/netns-run -- build/bench/rtc_offers_bench [offers=500] [clients=0] [threads=4]
// clients 0: one client process per client core (one for all of them with pion).
#include "base/descriptors.hpp"
#include "channel_echo.hpp"
#include "load_clients.hpp"
#include "veth_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace rtc_test;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAddress = bench::kVethAddress;

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

struct Slot {
  std::unique_ptr<Echo> echo;
  std::string offer;
  std::string answer;
  std::string error;
  double answered_ms = -1;
  std::atomic<double> connected_ms{-1};
};

asio::awaitable<void> answer_one(Slot& slot, Clock::time_point t0) {
  auto& pc = slot.echo->pc();
  auto fail = [&](const std::string& what, const std::string& why) { slot.error = what + ": " + why; };
  // Named: GCC destroys a braced temporary inside co_await twice.
  rtc::SessionDescription offer{rtc::SdpType::Offer, slot.offer};
  auto srd = co_await pc.set_remote_description(offer);
  if (!srd) co_return fail("set_remote_description", srd.error());
  auto ans = co_await pc.create_answer();
  if (!ans) co_return fail("create_answer", ans.error());
  rtc::SessionDescription answer = *ans;
  auto sld = co_await pc.set_local_description(answer);
  if (!sld) co_return fail("set_local_description", sld.error());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (pc.ice_gathering_state() != rtc::IceGatheringState::Complete) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  slot.answer = pc.local_description()->sdp;
  slot.answered_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int offers = argc > 1 ? std::atoi(argv[1]) : 500;
  const int client_count = argc > 2 ? std::atoi(argv[2]) : 0;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  if (!std::getenv("QUARVELIN_ROOT")) setenv("QUARVELIN_ROOT", QUARVELIN_SOURCE_ROOT, 1);
  base::raise_descriptor_limit();

  auto api = bench::veth_api();

  bench::LoadClients client(client_count);

  // Every offer first: what arrives at once is what is measured.
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < offers; ++i) {
    slots.push_back(std::make_unique<Slot>());
    client(i).send(i, {{"new", json::object()}});
  }
  for (int i = 0; i < offers; ++i) slots[static_cast<std::size_t>(i)]->offer = client(i).expect(i, "offer")["offer"].get<std::string>();
  const std::size_t rss_before = resident_kib();

  const Clock::time_point t0 = Clock::now();
  {
    asio::thread_pool pool(static_cast<std::size_t>(threads));
    for (auto& s : slots) {
      Slot& slot = *s;
      slot.echo = std::make_unique<Echo>(*api, false);
      slot.echo->pc().on_connection_state_change([&slot, t0](rtc::PeerConnectionState state) {
        if (state == rtc::PeerConnectionState::Connected) {
          slot.connected_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        }
      });
    }
    for (auto& s : slots) asio::co_spawn(pool, answer_one(*s, t0), asio::detached);
    pool.join();
  }
  int failed = 0;
  std::vector<double> answered;
  for (int i = 0; i < offers; ++i) {
    Slot& slot = *slots[static_cast<std::size_t>(i)];
    if (!slot.error.empty()) {
      if (failed++ == 0) std::fprintf(stderr, "offer %d: %s\n", i, slot.error.c_str());
      continue;
    }
    answered.push_back(slot.answered_ms);
    client(i).send(i, {{"answer", slot.answer}});
  }
  int opened = 0;
  for (int i = 0; i < offers; ++i) {
    if (!slots[static_cast<std::size_t>(i)]->error.empty()) continue;
    try {
      client(i).expect(i, "open", std::chrono::seconds(60));
      ++opened;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "offer %d: %s\n", i, e.what());
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t rss_connected = resident_kib();
  std::vector<double> connected;
  for (auto& s : slots) {
    if (s->connected_ms >= 0) connected.push_back(s->connected_ms);
  }

  std::printf("\n%d offers at once from %s, answered on %d runtime threads\n", offers,
              client.describe().c_str(), threads);
  std::printf("%-34s %10s %10s %10s %10s\n", "", "p50 ms", "p90 ms", "p99 ms", "count");
  std::printf("%-34s %10.1f %10.1f %10.1f %10zu\n", "offer -> answer (gathered)", quantile(answered, 0.5),
              quantile(answered, 0.9), quantile(answered, 0.99), answered.size());
  std::printf("%-34s %10.1f %10.1f %10.1f %10zu\n", "offer -> connected (server side)", quantile(connected, 0.5),
              quantile(connected, 0.9), quantile(connected, 0.99), connected.size());
  std::printf("    failed offers %d, channels opened %d; marks: offer -> answer p50 <= 100 ms\n", failed, opened);
  std::printf("    resident memory %zu KiB before, %zu KiB with %d connected: %.0f KiB per peer (mark 256 KiB)\n",
              rss_before, rss_connected, opened, opened ? double(rss_connected - rss_before) / opened : 0.0);
  std::printf("    load average now %.1f\n", load_average());
  for (int i = 0; i < offers; ++i) client(i).send(i, {{"close", true}});
  return 0;
}
