// The stack against real peers inside the test's own network namespace.
#include "support.hpp"

#include <gtest/gtest.h>

using namespace rtc_test;
using rtc::PeerConnectionState;

namespace {

std::shared_ptr<rtc::Api> make(rtc::SettingEngine settings = {}) {
  auto api = rtc::make_api({}, {}, std::move(settings));
  if (!api) throw std::runtime_error(api.error());
  return *api;
}

std::shared_ptr<rtc::PeerConnection> make_pc(rtc::Api& api) {
  auto pc = api.create_peer_connection({});
  if (!pc) throw std::runtime_error(pc.error());
  return *pc;
}

void expect_connects(const std::string& mode) {
  auto api = make();
  auto pc = make_pc(*api);
  StateLog states;
  pc->on_connection_state_change(states.handler());
  Offerer offerer(mode);
  auto desc = answer(*pc, offerer.offer());
  auto candidates = candidate_lines(desc.sdp);
  ASSERT_FALSE(candidates.empty()) << desc.sdp;
  EXPECT_NE(desc.sdp.find("a=end-of-candidates"), std::string::npos);
  EXPECT_NE(desc.sdp.find("a=max-message-size:262144"), std::string::npos);
  bool on_veth = false;
  for (auto& c : candidates) on_veth |= fields_of(c).address == "10.201.0.1";
  EXPECT_TRUE(on_veth) << desc.sdp;

  offerer.send({{"answer", desc.sdp}});
  EXPECT_TRUE(states.wait_for(PeerConnectionState::Connected, 30s));
  EXPECT_TRUE(offerer.wait_state("connected", 30s));
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::Connected);
  auto seen = states.states();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], PeerConnectionState::Connecting);
  EXPECT_EQ(seen[1], PeerConnectionState::Connected);
  EXPECT_TRUE(await(pc->close()));
}

}  // namespace

TEST(PeerConnectionTest, ConnectsWithLibwebrtc) { expect_connects("wrtc"); }
TEST(PeerConnectionTest, ConnectsWithChromiumPlainCandidates) { expect_connects("chromium"); }
TEST(PeerConnectionTest, ConnectsWithChromiumMdnsCandidates) { expect_connects("chromium-mdns"); }
