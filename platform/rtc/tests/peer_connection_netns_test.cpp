// ctest labels: tsan
// The stack against real peers inside the test's own network namespace.
#include "rtc_testing/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>

using namespace rtc_test;
using rtc::PeerConnectionState;

namespace {

void expect_connects(const std::string& mode) {
  Session s(mode);
  auto& [api, pc, states, offerer] = s;
  auto desc = s.answer_offer();
  auto candidates = candidate_lines(desc.sdp);
  ASSERT_FALSE(candidates.empty()) << desc.sdp;
  EXPECT_NE(desc.sdp.find("a=end-of-candidates"), std::string::npos);
  EXPECT_NE(desc.sdp.find("a=max-message-size:262144"), std::string::npos);
  bool on_veth = false;
  for (auto& c : candidates) on_veth |= fields_of(c).address == "10.201.0.1";
  EXPECT_TRUE(on_veth) << desc.sdp;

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

TEST(PeerConnectionTest, WrongFingerprintFails) {
  Session s("wrtc");
  auto& [api, pc, states, offerer] = s;
  s.answer_offer([](std::string& offer) {
    // Flip one hex digit of the offer's fingerprint.
    auto at = offer.find("a=fingerprint:sha-256 ") + std::strlen("a=fingerprint:sha-256 ");
    offer[at] = offer[at] == 'A' ? 'B' : 'A';
  });
  EXPECT_TRUE(states.wait_for(PeerConnectionState::Failed, 30s));
  auto seen = states.states();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), PeerConnectionState::Connected), 0);
  EXPECT_TRUE(await(pc->close()));
}

TEST(PeerConnectionTest, VanishedPeerGoesDisconnectedThenFailed) {
  Session s("wrtc");
  auto& [api, pc, states, offerer] = s;
  s.answer_offer();
  ASSERT_TRUE(states.wait_for(PeerConnectionState::Connected, 30s));

  // Idle but healthy: past the disconnected threshold with nothing but consent checks,
  // and without the loop spinning on the sockets it watches.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(10s);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::Connected);
  auto cpu_ms = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
  };
  EXPECT_LT(cpu_ms(after) - cpu_ms(before), 1000);

  auto stopped = std::chrono::steady_clock::now();
  kill(offerer.pid(), SIGSTOP);  // no packet of any kind from now on
  ASSERT_TRUE(states.wait_for(PeerConnectionState::Disconnected, 60s));
  auto disconnected = std::chrono::steady_clock::now();
  ASSERT_TRUE(states.wait_for(PeerConnectionState::Failed, 60s));
  auto failed = std::chrono::steady_clock::now();
  auto ms = [&](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - stopped).count(); };
  std::printf("disconnected after %lld ms, failed after %lld ms\n", (long long)ms(disconnected), (long long)ms(failed));
  auto seen = states.states();
  auto d = std::find(seen.begin(), seen.end(), PeerConnectionState::Disconnected);
  auto f = std::find(seen.begin(), seen.end(), PeerConnectionState::Failed);
  EXPECT_LT(d, f);
  kill(offerer.pid(), SIGCONT);
}

// At once: straight from connected to closed, before the silence rule could take the
// connection to disconnected (7 s without a datagram), however slow the machine.
TEST(PeerConnectionTest, PeerCloseEndsInClosedAtOnce) {
  Session s("wrtc");
  auto& [api, pc, states, offerer] = s;
  s.answer_offer();
  ASSERT_TRUE(states.wait_for(PeerConnectionState::Connected, 30s));
  offerer.send({{"close", true}});
  EXPECT_TRUE(states.wait_for(PeerConnectionState::Closed, 30s));
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::Closed);
  EXPECT_TRUE(await(pc->close()));
  auto seen = states.states();
  const auto connected = std::find(seen.begin(), seen.end(), PeerConnectionState::Connected);
  EXPECT_EQ(std::vector(connected, seen.end()),
            (std::vector{PeerConnectionState::Connected, PeerConnectionState::Closed}));
}

// An offer that leaves the DTLS server's part to us: the answer takes the client's.
TEST(PeerConnectionTest, ConnectsAsDtlsClientWhenTheOfferIsPassive) {
  Session s("wrtc");
  auto& [api, pc, states, offerer] = s;
  auto desc = s.answer_offer([](std::string& offer) {
    auto at = offer.find("a=setup:actpass");
    ASSERT_NE(at, std::string::npos);
    offer.replace(at, std::strlen("a=setup:actpass"), "a=setup:passive");
  });
  EXPECT_NE(desc.sdp.find("a=setup:active"), std::string::npos);
  EXPECT_TRUE(states.wait_for(PeerConnectionState::Connected, 30s));
  EXPECT_TRUE(offerer.wait_state("connected", 30s));
  EXPECT_TRUE(await(pc->close()));
}
