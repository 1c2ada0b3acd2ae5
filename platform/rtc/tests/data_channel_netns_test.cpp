// ctest labels: tsan
// Data channels against real peers (libwebrtc in node, headless Chromium) inside the
// test's own network namespace, answered by a small echo built on the public API.
#include "rtc_testing/channel_echo.hpp"
#include "loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace rtc_test;
using rtc::DataChannel;
using rtc::DataChannelState;
using rtc::Message;
using rtc::PeerConnectionState;

namespace {

std::shared_ptr<rtc::Api> make_api() {
  auto api = rtc::make_api({}, {}, {});
  if (!api) throw std::runtime_error(api.error());
  return *api;
}

class EchoTest : public ::testing::TestWithParam<std::string> {};
class ChannelsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(EchoTest, EveryKindOfMessageAndTenThousandEchoes) {
  auto api = make_api();
  Echo echo(*api);
  ChannelPeer peer(GetParam());
  peer.connect(echo);
  ASSERT_TRUE(echo.wait([](auto& c) { return c.size() == 1; }));
  auto first = echo.channels()[0];
  EXPECT_EQ(first.label, "udp-test");
  EXPECT_EQ(first.opens, 1);  // announced open: the handler ran at once
  EXPECT_EQ(first.channel->ready_state(), DataChannelState::Open);

  auto kinds = peer.run(0, {{"run", "kinds"}});
  const std::map<std::string, int> lengths = {{"text", 13},      {"binary", 6},      {"empty-binary", 0},
                                              {"empty-text", 0}, {"largest", 65536}, {"oversized", 6}};
  ASSERT_EQ(kinds.size(), lengths.size()) << kinds.dump();
  for (auto& k : kinds) {
    SCOPED_TRACE(k.dump());
    EXPECT_TRUE(k["arrived"].get<bool>());
    EXPECT_TRUE(k["binary"].get<bool>());
    EXPECT_TRUE(k["equal"].get<bool>());
    EXPECT_EQ(k["length"].get<int>(), lengths.at(k["name"].get<std::string>()));
  }
  auto sizes = echo.channels()[0].sizes;
  EXPECT_EQ(sizes, (std::vector<std::size_t>{13, 6, 0, 0, 65536, 100000}));

  // Nothing is lost inside the namespace; the long wait only rides out a starved machine.
  auto result = peer.run(0, {{"run", "echo"}, {"count", 10000}, {"size", 100}, {"window", 8}, {"timeoutMs", 10000}});
  std::printf("%s: 10,000 echoes of 100 B in %.0f ms, p50 %.3f ms, p99 %.3f ms\n", GetParam().c_str(),
              result["elapsedMs"].get<double>(), result["p50"].get<double>(), result["p99"].get<double>());
  EXPECT_EQ(result["received"].get<int>(), 10000) << result.dump();
  EXPECT_EQ(result["lost"].get<int>(), 0);
  EXPECT_EQ(result["mismatched"].get<int>(), 0);

  // The peer closes its connection: the channel closes here, once.
  peer.send(0, {{"close", true}});
  EXPECT_TRUE(echo.states().wait_for(PeerConnectionState::Closed, 20s));
  EXPECT_TRUE(echo.wait([](auto& c) { return c[0]->closes == 1; }));
  EXPECT_EQ(echo.channels()[0].closes, 1);
}

TEST_P(ChannelsTest, TenChannelsOnOneConnectionAndTheirCloses) {
  auto api = make_api();
  Echo echo(*api);
  ChannelPeer peer(GetParam());
  peer.connect(echo);
  auto more = peer.run(0, {{"run", "channels"}, {"count", 9}});
  EXPECT_EQ(more["opened"].get<int>(), 9);
  EXPECT_EQ(more["echoed"].get<int>(), 9) << more.dump();
  ASSERT_TRUE(echo.wait([](auto& c) { return c.size() == 10; }));
  std::set<std::string> labels;
  std::set<std::uint16_t> ids;
  for (auto& c : echo.channels()) {
    labels.insert(c.label);
    ids.insert(c.id);
  }
  EXPECT_EQ(labels.size(), 10u);
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_TRUE(labels.count("extra-9"));

  // The peer closes one channel; its close event needs our side of the reset too.
  auto closed = peer.run(0, {{"run", "closeChannel"}, {"label", "extra-3"}});
  EXPECT_TRUE(closed["closed"].get<bool>());
  ASSERT_TRUE(echo.wait([](auto& channels) {
    for (auto& c : channels) {
      if (c->label == "extra-3") return c->closes == 1;
    }
    return false;
  }));
  for (auto& c : echo.channels()) {
    EXPECT_EQ(c.closes, c.label == "extra-3" ? 1 : 0) << c.label;
    EXPECT_EQ(c.channel->ready_state(), c.label == "extra-3" ? DataChannelState::Closed : DataChannelState::Open);
  }
  auto still = peer.run(0, {{"run", "echo"}, {"count", 100}, {"timeoutMs", 10000}});
  EXPECT_EQ(still["received"].get<int>(), 100);

  // Closing the connection here closes every channel left, each once.
  EXPECT_TRUE(await(echo.pc().close()));
  for (auto& c : echo.channels()) EXPECT_EQ(c.closes, 1) << c.label;
  for (auto& c : echo.channels()) EXPECT_EQ(c.channel->ready_state(), DataChannelState::Closed);
}

std::string peer_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Peers, EchoTest, ::testing::Values("wrtc", "chromium", "chromium-mdns"), peer_name);
INSTANTIATE_TEST_SUITE_P(Peers, ChannelsTest, ::testing::Values("wrtc", "chromium"), peer_name);

// Connect, echo, close, over and over: file descriptors and memory stay flat.
TEST(DataChannelCycles, ConnectEchoCloseLeavesNothingBehind) {
  // bench/rtc_echo_bench runs the long form.
  constexpr int kCycles = 60;
  constexpr int kWarmUp = 15;
  auto api = make_api();
  ChannelPeer peer("wrtc");
  // Each loop thread serves a connection before anything is measured: a loop's first
  // connection fills its thread's allocator caches, which is no leak, and which loop a
  // cycle lands on depends on how far the previous teardown has got.
  {
    const int loops = static_cast<int>(platform::rtc::detail::Loop::all().size());
    std::vector<std::unique_ptr<Echo>> warm;
    for (int id = 1000; id < 1000 + loops; ++id) {
      warm.push_back(std::make_unique<Echo>(*api));
      peer.connect(*warm.back(), id);
    }
    for (int id = 1000; id < 1000 + loops; ++id) {
      ASSERT_EQ(peer.run(id, {{"run", "echo"}, {"count", 1}, {"timeoutMs", 10000}})["received"].get<int>(), 1);
      peer.send(id, {{"close", true}});
      peer.expect(id, "closed");
    }
    for (auto& echo : warm) ASSERT_TRUE(echo->states().wait_for(PeerConnectionState::Closed, 20s));
  }
  std::size_t fds_after_warm_up = 0, rss_after_warm_up = 0, heap_after_warm_up = 0;
  for (int i = 1; i <= kCycles; ++i) {
    {
      Echo echo(*api);
      peer.connect(echo);
      auto result = peer.run(0, {{"run", "echo"}, {"count", 1}, {"timeoutMs", 10000}});
      ASSERT_EQ(result["received"].get<int>(), 1) << "cycle " << i;
      peer.send(0, {{"close", true}});
      peer.expect(0, "closed");
      ASSERT_TRUE(echo.states().wait_for(PeerConnectionState::Closed, 20s)) << "cycle " << i;
    }
    if (i == kWarmUp) {
      fds_after_warm_up = open_fds();
      rss_after_warm_up = resident_kib();
      heap_after_warm_up = heap_in_use_kib();
    }
  }
  // Teardown finishes on the loop thread after the last reference goes, late on a loaded
  // machine under a sanitizer.
  std::size_t fds = open_fds();
  for (int i = 0; i < 1500 && fds > fds_after_warm_up; ++i) {
    std::this_thread::sleep_for(20ms);
    fds = open_fds();
  }
  const std::size_t rss = resident_kib();
  const std::size_t heap = heap_in_use_kib();
  std::printf("after %d cycles: %zu fds, %zu KiB resident, %zu KiB in use; after %d: %zu fds, %zu KiB, %zu KiB\n",
              kWarmUp, fds_after_warm_up, rss_after_warm_up, heap_after_warm_up, kCycles, fds, rss, heap);
  EXPECT_LE(fds, fds_after_warm_up);
  EXPECT_LT(heap, heap_after_warm_up + 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps what is freed resident (a quarantine, per-thread caches).
  EXPECT_LT(rss, rss_after_warm_up + 8 * 1024);
#endif
}

// Peers spread over every loop thread, all echoing at once, then closing from both
// sides while the rest still echo: usrsctp's timers run on one loop for all of them.
TEST(DataChannelLoops, PeersOnEveryLoopEchoAtOnceAndClose) {
  using platform::rtc::detail::Loop;
  const auto loops = Loop::all();
  const int peers = static_cast<int>(2 * loops.size());
  auto api = make_api();
  ChannelPeer peer("wrtc");
  std::vector<std::unique_ptr<Echo>> echoes;
  // A few quiet peers would share one loop: each takes a loop of its own here.
  Loop::set_peer_share(platform::rtc::detail::kLoopHeadroom);
  for (int id = 0; id < peers; ++id) {
    echoes.push_back(std::make_unique<Echo>(*api, false));
    peer.connect(*echoes.back(), id);
  }
  Loop::set_peer_share(platform::rtc::detail::kAssumedPeerShare);
  for (const Loop* loop : loops) EXPECT_GT(loop->placed(), 0u) << "a loop got no peer connection";

  for (int id = 0; id < peers; ++id) {
    peer.send(id, {{"run", "echo"}, {"count", 500}, {"size", 100}, {"window", 8}, {"timeoutMs", 10000}});
  }
  for (int id = 0; id < peers; ++id) {
    auto result = peer.expect(id, "result", 180s)["result"];
    EXPECT_EQ(result["received"].get<int>(), 500) << "peer " << id << ": " << result.dump();
    EXPECT_EQ(result["mismatched"].get<int>(), 0) << "peer " << id;
  }

  // Odd ones closed by the remote peer, even ones here, while the odd ones' echoes
  // still run.
  for (int id = 1; id < peers; id += 2) {
    peer.send(id, {{"run", "echo"}, {"count", 200}, {"size", 100}, {"window", 4}, {"timeoutMs", 10000}});
  }
  for (int id = 0; id < peers; id += 2) EXPECT_TRUE(await(echoes[static_cast<std::size_t>(id)]->pc().close()));
  for (int id = 1; id < peers; id += 2) {
    auto result = peer.expect(id, "result", 180s)["result"];
    EXPECT_EQ(result["received"].get<int>(), 200) << "peer " << id << ": " << result.dump();
    peer.send(id, {{"close", true}});
  }
  for (int id = 1; id < peers; id += 2) {
    EXPECT_TRUE(echoes[static_cast<std::size_t>(id)]->states().wait_for(PeerConnectionState::Closed, 30s)) << id;
  }

  // With every peer gone no loop keeps a timer running: they all go quiet (usrsctp's
  // ticking ends a little after its last association).
  echoes.clear();
  auto wakes = [&] {
    std::vector<std::uint64_t> out;
    for (const Loop* loop : loops) out.push_back(loop->wakes());
    return out;
  };
  bool quiet = false;
  auto last = wakes();
  for (int round = 0; round < 50 && !quiet; ++round) {
    std::this_thread::sleep_for(300ms);
    const auto now = wakes();
    quiet = now == last;
    last = now;
  }
  EXPECT_TRUE(quiet) << "a loop kept waking with no peer left";
}

}  // namespace
