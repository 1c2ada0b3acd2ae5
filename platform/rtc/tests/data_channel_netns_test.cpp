// Data channels against real peers (libwebrtc in node, headless Chromium) inside the
// test's own network namespace, answered by a small echo built on the public API.
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

using namespace rtc_test;
using nlohmann::json;
using rtc::DataChannel;
using rtc::DataChannelState;
using rtc::Message;
using rtc::PeerConnectionState;

namespace {

struct ChannelSeen {
  std::string label;
  std::uint16_t id = 0;
  std::shared_ptr<DataChannel> channel;
  int opens = 0;
  int closes = 0;
  std::vector<std::size_t> sizes;
};

// Echoes every message back as binary; a message too large to keep is answered with
// its size in decimal instead.
class Echo {
 public:
  explicit Echo(rtc::Api& api) : state_(std::make_shared<State>()) {
    auto pc = api.create_peer_connection({});
    if (!pc) throw std::runtime_error(pc.error());
    pc_ = *pc;
    pc_->on_connection_state_change(state_->states.handler());
    pc_->on_data_channel([state = state_](std::shared_ptr<DataChannel> channel) {
      auto seen = std::make_shared<ChannelSeen>();
      seen->label = channel->label();
      seen->id = channel->id();
      seen->channel = channel;
      channel->on_close([state, seen] { state->update([&] { ++seen->closes; }); });
      channel->on_message([state, seen, weak = std::weak_ptr<DataChannel>(channel)](const Message& message) {
        state->update([&] { seen->sizes.push_back(message.size); });
        auto c = weak.lock();
        if (!c) return;
        if (message.truncated()) {
          auto text = std::to_string(message.size);
          c->send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        } else {
          c->send(message.data);
        }
      });
      channel->on_open([state, seen] { state->update([&] { ++seen->opens; }); });
      state->update([&] { state->channels.push_back(seen); });
    });
  }

  rtc::PeerConnection& pc() { return *pc_; }
  StateLog& states() { return state_->states; }

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] { return pred(state_->channels); });
  }

  // A copy of what was seen so far, without the channel handles.
  std::vector<ChannelSeen> channels() {
    std::lock_guard lock(state_->mutex);
    std::vector<ChannelSeen> out;
    for (auto& c : state_->channels) out.push_back(*c);
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<ChannelSeen>> channels;
    StateLog states;
    template <class F>
    void update(F f) {
      std::lock_guard lock(mutex);
      f();
      cv.notify_all();
    }
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<rtc::PeerConnection> pc_;
};

std::shared_ptr<rtc::Api> make_api() {
  auto api = rtc::make_api({}, {}, {});
  if (!api) throw std::runtime_error(api.error());
  return *api;
}

// The peer's next message (all of them carry an id); it must have `key`.
json expect(Offerer& peer, const std::string& key, std::chrono::milliseconds timeout = 60s) {
  auto msg = peer.next("id", timeout);
  if (!msg) throw std::runtime_error("peer sent nothing while waiting for " + key);
  if (!msg->contains(key)) throw std::runtime_error("peer sent " + msg->dump() + " while waiting for " + key);
  return *msg;
}

json run(Offerer& peer, json command, std::chrono::milliseconds timeout = 120s) {
  command["id"] = 0;
  peer.send(command);
  return expect(peer, "result", timeout)["result"];
}

void connect(Echo& echo, Offerer& peer, int id = 0) {
  peer.send({{"id", id}, {"new", json::object()}});
  auto offer = expect(peer, "offer")["offer"].get<std::string>();
  auto desc = answer(echo.pc(), offer);
  peer.send({{"id", id}, {"answer", desc.sdp}});
  expect(peer, "open");
}

std::size_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

class EchoTest : public ::testing::TestWithParam<std::string> {};
class ChannelsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(EchoTest, EveryKindOfMessageAndTenThousandEchoes) {
  auto api = make_api();
  Echo echo(*api);
  Offerer peer(GetParam(), "channel_peer.mjs");
  connect(echo, peer);
  ASSERT_TRUE(echo.wait([](auto& c) { return c.size() == 1; }));
  auto first = echo.channels()[0];
  EXPECT_EQ(first.label, "udp-test");
  EXPECT_EQ(first.opens, 1);  // announced open: the handler ran at once
  EXPECT_EQ(first.channel->ready_state(), DataChannelState::Open);

  auto kinds = run(peer, {{"run", "kinds"}});
  const std::map<std::string, int> lengths = {{"text", 13},     {"binary", 6},  {"empty-binary", 0},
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

  auto result = run(peer, {{"run", "echo"}, {"count", 10000}, {"size", 100}, {"window", 8}});
  std::printf("%s: 10,000 echoes of 100 B in %.0f ms, p50 %.3f ms, p99 %.3f ms\n", GetParam().c_str(),
              result["elapsedMs"].get<double>(), result["p50"].get<double>(), result["p99"].get<double>());
  EXPECT_EQ(result["received"].get<int>(), 10000) << result.dump();
  EXPECT_EQ(result["lost"].get<int>(), 0);
  EXPECT_EQ(result["mismatched"].get<int>(), 0);

  // The peer closes its connection: the channel closes here, once.
  peer.send({{"id", 0}, {"close", true}});
  EXPECT_TRUE(echo.states().wait_for(PeerConnectionState::Closed, 20s));
  EXPECT_TRUE(echo.wait([](auto& c) { return c[0]->closes == 1; }));
  EXPECT_EQ(echo.channels()[0].closes, 1);
}

TEST_P(ChannelsTest, TenChannelsOnOneConnectionAndTheirCloses) {
  auto api = make_api();
  Echo echo(*api);
  Offerer peer(GetParam(), "channel_peer.mjs");
  connect(echo, peer);
  auto more = run(peer, {{"run", "channels"}, {"count", 9}});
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
  auto closed = run(peer, {{"run", "closeChannel"}, {"label", "extra-3"}});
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
  auto still = run(peer, {{"run", "echo"}, {"count", 100}});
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
  Offerer peer("wrtc", "channel_peer.mjs");
  std::size_t fds_after_warm_up = 0, rss_after_warm_up = 0;
  for (int i = 1; i <= kCycles; ++i) {
    {
      Echo echo(*api);
      connect(echo, peer);
      auto result = run(peer, {{"run", "echo"}, {"count", 1}});
      ASSERT_EQ(result["received"].get<int>(), 1) << "cycle " << i;
      peer.send({{"id", 0}, {"close", true}});
      expect(peer, "closed");
      ASSERT_TRUE(echo.states().wait_for(PeerConnectionState::Closed, 20s)) << "cycle " << i;
    }
    if (i == kWarmUp) {
      fds_after_warm_up = open_fds();
      rss_after_warm_up = resident_kib();
    }
  }
  // Teardown finishes on the loop thread after the last reference goes.
  std::size_t fds = open_fds();
  for (int i = 0; i < 100 && fds > fds_after_warm_up; ++i) {
    std::this_thread::sleep_for(20ms);
    fds = open_fds();
  }
  const std::size_t rss = resident_kib();
  std::printf("after %d cycles: %zu fds, %zu KiB resident; after %d: %zu fds, %zu KiB\n", kWarmUp,
              fds_after_warm_up, rss_after_warm_up, kCycles, fds, rss);
  EXPECT_LE(fds, fds_after_warm_up);
  EXPECT_LT(rss, rss_after_warm_up + 8 * 1024);
}

}  // namespace
