// Valid test packets through the engine against the bare stack echoing the same bytes,
// in one run, from one libwebrtc peer (@roamhq/wrtc) on the namespace's veth:
//   - the round trip one packet at a time (p50, p99), the packets taking the paths in
//     turn, so that a busy moment of the machine falls on all of them alike; a second bare
//     echo beside the first shows how far two identical paths differ (the method's noise);
//   - the rate with 32 in flight, one path after the other.
// Target: the engine adds at most 5 % to the p50 round trip. Also the engine handler's own
// cost per packet, in process.
//
//   scripts/netns-run -- build/bench/engine_echo_bench [packets per round] [rounds]
#include "async/runtime.hpp"
#include "engine/config.hpp"
#include "engine/data_channel.hpp"
#include "engine/offer.hpp"
#include "engine/webrtc_api.hpp"
#include "log/log.hpp"
#include "rtc_testing/support.hpp"
#include "process_figures.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace rtc_test;
using nlohmann::json;
namespace async = platform::async;

namespace {

constexpr const char* kPeerScript = "../../../engine/tests/ping_peer.mjs";

json expect(Offerer& peer, const std::string& key) {
  auto msg = peer.next("id", 120s);
  if (!msg || !msg->contains(key)) throw std::runtime_error("peer: no " + key + (msg ? ": " + msg->dump() : ""));
  return *msg;
}

json run(Offerer& peer, int id, json command) {
  command["id"] = id;
  peer.send(command);
  return expect(peer, "result")["result"];
}

std::string offer_from(Offerer& peer, int id) {
  peer.send({{"id", id}, {"new", json::object()}});
  return expect(peer, "offer")["offer"].get<std::string>();
}

// A channel that takes every send and keeps nothing: the handler's own cost, alone.
class SinkChannel final : public rtc::DataChannel {
 public:
  const std::string& label() const override { return label_; }
  const std::string& protocol() const override { return label_; }
  std::uint16_t id() const override { return 0; }
  rtc::DataChannelState ready_state() const override { return rtc::DataChannelState::Open; }
  void on_open(std::function<void()>) override {}
  void on_message(std::function<void(const rtc::Message&)>) override {}
  void on_error(std::function<void(const std::string&)>) override {}
  void on_close(std::function<void()>) override {}
  rtc::Result<std::size_t> send(std::span<const std::uint8_t> data) override {
    bytes_ += data.size();
    return data.size();
  }
  std::size_t bytes_ = 0;

 private:
  std::string label_ = "udp-test";
};

// Nanoseconds per message of `handle` over a typical test packet.
template <class F>
double ns_per_message(F handle) {
  const std::string packet = R"({"seq":123456,"timestamp":1765862400123})";
  rtc::Message m{{reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()}, packet.size()};
  constexpr int kMessages = 2'000'000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) handle(m);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kMessages;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!std::getenv("QUARVELIN_ROOT")) setenv("QUARVELIN_ROOT", QUARVELIN_SOURCE_ROOT, 1);
  platform::log::ScopedSubscriber quiet({platform::log::Filter(), false, nullptr});

  engine::ServerConfig config;
  config.stun_enabled = false;
  auto api = engine::build_webrtc_api(config);
  if (!api) {
    std::fprintf(stderr, "build_webrtc_api: %s\n", api.error().c_str());
    return 1;
  }
  async::Runtime runtime(2);
  auto state = engine::make_engine_state(*api, config);
  Offerer peer("wrtc", kPeerScript);

  // Peer 0 through the engine.
  auto answered = async::block_on(
      runtime, engine::process_offer(state, {engine::SdpType::offer, offer_from(peer, 0)}, "10.201.0.1"));
  if (!answered) {
    std::fprintf(stderr, "process_offer: %s\n", answered.error().message.c_str());
    return 1;
  }
  peer.send({{"id", 0}, {"answer", answered->answer.sdp}});
  expect(peer, "open");

  // Peers 1 and 2 through the bare stack: every message sent back as it came.
  auto bare_echo = [&](int id) {
    auto pc = *(*api)->create_peer_connection({});
    pc->on_data_channel([](std::shared_ptr<rtc::DataChannel> channel) {
      channel->on_message([weak = std::weak_ptr<rtc::DataChannel>(channel)](const rtc::Message& m) {
        if (auto c = weak.lock()) c->send(m.data);
      });
    });
    peer.send({{"id", id}, {"answer", answer(*pc, offer_from(peer, id)).sdp}});
    expect(peer, "open");
    return pc;
  };
  auto bare = bare_echo(1);
  auto control = bare_echo(2);

  struct Figures {
    std::vector<double> p50, p99, rate;
    long lost = 0;
  };
  Figures figures[3];
  std::vector<double> added, noise;
  for (int round = 0; round <= rounds; ++round) {
    auto rtt = run(peer, 0, {{"alternate", {0, 1, 2}}, {"count", round == 0 ? 500 : count}});
    std::vector<int> order{0, 1, 2};
    std::rotate(order.begin(), order.begin() + round % 3, order.end());
    json burst;
    for (int id : order)
      burst[std::to_string(id)] = run(peer, id, {{"run", "pings"}, {"count", count}, {"window", 32}});
    if (round == 0) continue;  // warm-up
    for (int id = 0; id < 3; ++id) {
      auto& r = rtt[std::to_string(id)];
      auto& b = burst[std::to_string(id)];
      figures[id].p50.push_back(r["p50"].get<double>());
      figures[id].p99.push_back(r["p99"].get<double>());
      figures[id].rate.push_back(b["perSecond"].get<double>());
      figures[id].lost += r["lost"].get<long>() + b["lost"].get<long>();
    }
    added.push_back((figures[0].p50.back() / figures[1].p50.back() - 1.0) * 100.0);
    noise.push_back((figures[2].p50.back() / figures[1].p50.back() - 1.0) * 100.0);
  }
  auto print = [&](const char* name, const Figures& f) {
    std::printf("  %-18s p50 %.3f ms  p99 %.3f ms (one at a time)   %6.0f packets/s (32 in flight)   %ld lost\n", name,
                median(f.p50), median(f.p99), median(f.rate), f.lost);
  };
  std::printf("valid PingMessages of ~40 B, libwebrtc peer on the veth, %d per round and path, median of %d rounds:\n",
              count, rounds);
  print("bare stack echo", figures[1]);
  print("bare stack echo 2", figures[2]);
  print("engine", figures[0]);
  std::printf(
      "  the engine adds %+.1f %% to the p50 round trip (target: <= 5 %%); two bare echoes differ by %+.1f %%\n",
      median(added), median(noise));

  SinkChannel sink;
  std::atomic<std::uint64_t> counter{0};
  engine::ChannelLines lines;
  double engine_ns = ns_per_message(
      [&](const rtc::Message& m) { engine::on_channel_message(sink, counter, lines, m); });
  std::printf("  engine handler per packet in process (parse, count, reply; stack send excluded): %.0f ns\n",
              engine_ns);
  std::printf("  load average now %.1f\n", bench::load_average());
  async::block_on(runtime, bare->close());
  async::block_on(runtime, control->close());
  return 0;
}
