// ctest labels: tsan
// Gathering settings (candidates per address: candidate_table_netns_test) and the lifetime of peer connections, without
// a remote peer.
#include "rtc_testing/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace rtc_test;
using rtc::IceGatheringState;
using rtc::PeerConnectionState;

namespace {

// The sockets libnice frees after a close go away on the loop, shortly after.
bool fds_back_to(std::size_t count) {
  // Polls the descriptor count every 10 ms, up to 500 times, so the sockets get about five seconds
  // to go before this gives up.
  for (int i = 0; i < 500; ++i) {
    if (open_fds() <= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  // Still above the count after the last poll; callers print both counts in the failing
  // expectation.
  return false;
}

}  // namespace

TEST(GatheringTest, FilterDecidesWhichAddressesGetCandidates) {
  rtc::SettingEngine settings;
  // Only the veth address passes the filter, so the answer must carry exactly one candidate, on
  // that address.
  settings.set_ip_filter([](const boost::asio::ip::address& a) { return a.to_string() == "10.201.0.1"; });
  auto api = new_api(std::move(settings));
  auto pc = new_pc(*api);
  auto candidates = candidate_lines(answer(*pc, sample_offer()).sdp);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(fields_of(candidates[0]).address, "10.201.0.1");
}

TEST(GatheringTest, EveryPortInsideTheRange) {
  rtc::SettingEngine settings;
  // A ten-port range, 42100 to 42109; the checks below treat both ends as inside it.
  ASSERT_TRUE(settings.set_ephemeral_udp_port_range(42100, 42109));
  auto api = new_api(std::move(settings));
  std::vector<std::shared_ptr<rtc::PeerConnection>> pcs;
  std::vector<std::pair<std::string, int>> sockets;
  for (int i = 0; i < 3; ++i) {
    pcs.push_back(new_pc(*api));
    for (auto& c : candidate_lines(answer(*pcs.back(), sample_offer()).sdp)) {
      auto f = fields_of(c);
      sockets.emplace_back(f.address, f.port);
    }
  }
  // At least one candidate for each of the three connections.
  ASSERT_GE(sockets.size(), 3u);
  for (auto& [address, port] : sockets) {
    EXPECT_GE(port, 42100) << address;
    EXPECT_LE(port, 42109) << address;
  }
  // Sorting by address, then port, puts any repeated socket next to its twin, where adjacent_find
  // sees it.
  std::sort(sockets.begin(), sockets.end());
  EXPECT_EQ(std::adjacent_find(sockets.begin(), sockets.end()), sockets.end()) << "a socket used twice";
}

TEST(GatheringTest, ExhaustedRangeFailsSetLocalDescription) {
  rtc::SettingEngine settings;
  // A one-port range on loopback alone: the first connection binds 42200 and leaves no port for a
  // second.
  ASSERT_TRUE(settings.set_ephemeral_udp_port_range(42200, 42200));
  settings.set_ip_filter([](const boost::asio::ip::address& a) { return a.to_string() == "127.0.0.1"; });
  auto api = new_api(std::move(settings));
  auto first = new_pc(*api);
  auto one = candidate_lines(answer(*first, sample_offer()).sdp);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(fields_of(one[0]).port, 42200);

  // Step by step rather than through answer(), so the failure shows at set_local_description and
  // not earlier: the remote offer and create_answer must still succeed.
  auto second = new_pc(*api);
  ASSERT_TRUE(await(second->set_remote_description({rtc::SdpType::Offer, sample_offer()})));
  auto ans = await(second->create_answer());
  ASSERT_TRUE(ans);
  auto sld = await(second->set_local_description(*ans));
  ASSERT_FALSE(sld);
  // The error text has to name the exhausted port.
  EXPECT_NE(sld.error().find("42200"), std::string::npos) << sld.error();
}

TEST(LifetimeTest, CloseReportsClosedOnceThenClearsHandlers) {
  auto api = new_api();
  auto pc = new_pc(*api);
  StateLog states;
  pc->on_connection_state_change(states.handler());
  answer(*pc, sample_offer());
  EXPECT_TRUE(await(pc->close()));
  // A second close also succeeds, yet Closed must appear only once among the reported states.
  EXPECT_TRUE(await(pc->close()));
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::Closed);
  auto seen = states.states();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), PeerConnectionState::Closed), 1);
  EXPECT_EQ(seen.back(), PeerConnectionState::Closed);
  // Operations after close fail with a text instead of reviving the connection.
  auto srd = await(pc->set_remote_description({rtc::SdpType::Offer, sample_offer()}));
  ASSERT_FALSE(srd);
  EXPECT_FALSE(srd.error().empty());
}

TEST(LifetimeTest, CreateCloseCyclesLeaveNoFileDescriptors) {
  auto api = new_api();
  // One cycle first, so that lazily opened process-wide descriptors are counted.
  {
    auto pc = new_pc(*api);
    answer(*pc, sample_offer());
    ASSERT_TRUE(await(pc->close()));
  }
  // Gives the loop time to free the first cycle's sockets before the baseline is taken.
  std::this_thread::sleep_for(200ms);
  std::size_t baseline = open_fds();
  for (int i = 0; i < 200; ++i) {
    auto pc = new_pc(*api);
    answer(*pc, sample_offer());
    ASSERT_TRUE(await(pc->close()));
  }
  // 200 create, answer and close cycles must end no higher than the count after one.
  EXPECT_TRUE(fds_back_to(baseline)) << open_fds() << " open, " << baseline << " before";
}

TEST(LifetimeTest, DroppedWithoutCloseStillFreesSockets) {
  auto api = new_api();
  // Taken before any connection exists, since nothing here is closed explicitly.
  std::size_t baseline = open_fds();
  for (int i = 0; i < 20; ++i) {
    auto pc = new_pc(*api);
    // A handler that holds the peer connection itself: the cycle a user may build.
    pc->on_connection_state_change([pc](PeerConnectionState) {});
    answer(*pc, sample_offer());
    // Dropping the handler drops the lambda's copy of pc, so the connection's last owner is this
    // loop iteration and it goes at the closing brace.
    pc->on_connection_state_change(nullptr);  // breaks it, as the engine's table removal does
  }
  EXPECT_TRUE(fds_back_to(baseline)) << open_fds() << " open, " << baseline << " before";
}
