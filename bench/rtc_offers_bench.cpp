// Many offers at once, as a full room of testers opening the page together: every offer
// is in hand first, then all are answered concurrently from a small async runtime, each
// peer made there and its answer sent to its peer (the load clients of load_clients.hpp:
// QUARVELIN_BENCH_CLIENT, QUARVELIN_CLIENT_CPUS) as soon as its gathering completes, as a
// server answers an offer. Prints offer-to-answer (answer complete, after gathering),
// offer-to-connected and offer-to-open (the data channel open on the server's side), all
// from the moment every offer was in hand, and resident memory per connected peer. Marks:
// offer-to-open p50 <= 100 ms, <= 256 KiB per peer.
//
//   scripts/netns-run -- build/bench/rtc_offers_bench [offers=500] [clients=0] [threads=4]
// clients 0: one client process per client core (one for all of them with pion).
#include "base/descriptors.hpp"
#include "rtc_testing/channel_echo.hpp"
#include "load_clients.hpp"
#include "veth_api.hpp"
#include "process_figures.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

using namespace rtc_test;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

struct Slot {
  std::unique_ptr<Echo> echo;
  std::string offer;
  std::string error;
  double answered_ms = -1;
  std::atomic<double> connected_ms{-1};
  std::atomic<double> open_ms{-1};
};

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One offer as a server answers it: its peer made on the runtime, the answer sent on as
// soon as gathering completes, whatever the other offers are doing.
asio::awaitable<void> answer_one(rtc::Api& api, Slot& slot, Clock::time_point t0,
                                 std::function<void(const std::string&)> send_answer) {
  auto fail = [&](const std::string& what, const std::string& why) { slot.error = what + ": " + why; };
  try {
    slot.echo = std::make_unique<Echo>(api, false);
  } catch (const std::exception& e) {
    co_return fail("create_peer_connection", e.what());
  }
  auto& pc = slot.echo->pc();
  pc.on_connection_state_change([&slot, t0](rtc::PeerConnectionState state) {
    if (state == rtc::PeerConnectionState::Connected) slot.connected_ms = since(t0);
  });
  slot.echo->on_open([&slot, t0] { slot.open_ms = since(t0); });
  // Gathering's end wakes the coroutine through its strand, so the wake-up cannot fall
  // between the check and the wait.
  auto executor = co_await asio::this_coro::executor;
  auto gathered = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  pc.on_ice_gathering_state_change([gathered, timer](rtc::IceGatheringState s) {
    if (s != rtc::IceGatheringState::Complete) return;
    gathered->store(true);
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  });
  // Named: GCC destroys a braced temporary inside co_await twice.
  rtc::SessionDescription offer{rtc::SdpType::Offer, slot.offer};
  auto srd = co_await pc.set_remote_description(offer);
  if (!srd) co_return fail("set_remote_description", srd.error());
  auto ans = co_await pc.create_answer();
  if (!ans) co_return fail("create_answer", ans.error());
  rtc::SessionDescription answer = *ans;
  auto sld = co_await pc.set_local_description(answer);
  if (!sld) co_return fail("set_local_description", sld.error());
  while (!gathered->load()) {
    if (pc.ice_gathering_state() == rtc::IceGatheringState::Complete) break;
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  slot.answered_ms = since(t0);
  send_answer(pc.local_description()->sdp);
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
  for (int i = 0; i < offers; ++i)
    slots[static_cast<std::size_t>(i)]->offer = client(i).expect(i, "offer")["offer"].get<std::string>();
  const std::size_t rss_before = resident_kib();

  const double cpu_before = bench::cpu_seconds(), client_cpu_before = client.cpu_seconds();
  const Clock::time_point t0 = Clock::now();
  std::mutex client_mutex;
  // Never destroyed: the gathering handlers hold timers on its strands, and the loop
  // threads drop those handlers whenever their connections end, after main too.
  auto& pool = *new asio::thread_pool(static_cast<std::size_t>(threads));
  {
    for (int i = 0; i < offers; ++i) {
      auto send_answer = [&client, &client_mutex, i](const std::string& sdp) {
        std::lock_guard lock(client_mutex);
        client(i).send(i, {{"answer", sdp}});
      };
      asio::co_spawn(asio::make_strand(pool), answer_one(*api, *slots[static_cast<std::size_t>(i)], t0, send_answer),
                     asio::detached);
    }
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
  // Until the last channel opened: the server's work for the whole room, and the clients'.
  const double cpu = bench::cpu_seconds() - cpu_before, client_cpu = client.cpu_seconds() - client_cpu_before;
  const double all_open_ms = since(t0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t rss_connected = resident_kib();
  std::vector<double> connected, open;
  for (auto& s : slots) {
    if (s->connected_ms >= 0) connected.push_back(s->connected_ms);
    if (s->open_ms >= 0) open.push_back(s->open_ms);
  }

  std::printf("\n%d offers at once from %s, answered on %d runtime threads\n", offers, client.describe().c_str(),
              threads);
  std::printf("%-34s %10s %10s %10s %10s\n", "", "p50 ms", "p90 ms", "p99 ms", "count");
  std::printf("%-34s %10.1f %10.1f %10.1f %10zu\n", "offer -> answer (gathered)", quantile(answered, 0.5),
              quantile(answered, 0.9), quantile(answered, 0.99), answered.size());
  std::printf("%-34s %10.1f %10.1f %10.1f %10zu\n", "offer -> connected (server side)", quantile(connected, 0.5),
              quantile(connected, 0.9), quantile(connected, 0.99), connected.size());
  std::printf("%-34s %10.1f %10.1f %10.1f %10zu\n", "offer -> channel open (server side)", quantile(open, 0.5),
              quantile(open, 0.9), quantile(open, 0.99), open.size());
  std::printf("    failed offers %d, channels opened %d (client side); mark: offer -> open p50 <= 100 ms\n", failed,
              opened);
  std::printf(
      "    until the last channel opened (%.0f ms): server CPU %.2f ms per offer, %.1f cores busy on average;"
      " clients %.2f ms per offer\n",
      all_open_ms, opened ? cpu * 1e3 / opened : 0.0, all_open_ms > 0 ? cpu * 1e3 / all_open_ms : 0.0,
      opened ? client_cpu * 1e3 / opened : 0.0);
  std::printf("    resident memory %zu KiB before, %zu KiB with %d connected: %.0f KiB per peer (mark 256 KiB)\n",
              rss_before, rss_connected, opened, opened ? double(rss_connected - rss_before) / opened : 0.0);
  std::printf("    load average now %.1f\n", bench::load_average());
  for (int i = 0; i < offers; ++i) client(i).send(i, {{"close", true}});
  return 0;
}
