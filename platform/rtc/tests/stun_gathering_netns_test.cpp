// Server-reflexive candidates from a STUN server named by host name.
#include "log/log.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

using namespace rtc_test;

namespace {

// Answers every binding request with the same made-up mapped address, so that the
// server-reflexive candidate cannot be confused with a host candidate.
class FakeStunServer {
 public:
  explicit FakeStunServer(const char* address) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStunServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      std::uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
      ++requests_;
      std::uint8_t reply[32] = {0x01, 0x01, 0x00, 12};
      std::memcpy(reply + 4, buf + 4, 16);  // magic cookie and transaction id
      const std::uint8_t attr[] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01};
      std::memcpy(reply + 20, attr, sizeof attr);
      std::uint16_t port = 40000 ^ 0x2112;
      reply[26] = port >> 8;
      reply[27] = port & 0xFF;
      const std::uint8_t mapped[] = {198, 51, 100, 9};
      const std::uint8_t cookie[] = {0x21, 0x12, 0xA4, 0x42};
      for (int i = 0; i < 4; ++i) reply[28 + i] = mapped[i] ^ cookie[i];
      sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace

TEST(StunGatheringTest, ServerReflexiveCandidate) {
  FakeStunServer stun("10.201.0.1");
  auto api = rtc::make_api({}, {}, {});
  ASSERT_TRUE(api);
  rtc::Configuration config;
  config.ice_servers.push_back({{"stun:10.201.0.1:" + std::to_string(stun.port())}, "", ""});
  auto pc = (*api)->create_peer_connection(config);
  ASSERT_TRUE(pc) << pc.error();
  auto desc = answer(**pc, sample_offer());
  EXPECT_EQ((*pc)->ice_gathering_state(), rtc::IceGatheringState::Complete);
  EXPECT_GT(stun.requests(), 0);
  bool srflx = false;
  for (auto& c : candidate_lines(desc.sdp)) {
    auto f = fields_of(c);
    if (f.type != "srflx") continue;
    srflx = true;
    EXPECT_EQ(f.address, "198.51.100.9") << c;
    EXPECT_EQ(f.port, 40000) << c;
    EXPECT_NE(c.find(" raddr "), std::string::npos) << c;
  }
  EXPECT_TRUE(srflx) << desc.sdp;
  EXPECT_TRUE(await((*pc)->close()));
}

// A server on loopback can only map addresses to themselves: it is resolved, then
// left out, and gathering does not wait for it.
TEST(StunGatheringTest, NameResolvingToLoopbackIsLeftOut) {
  FakeStunServer stun("127.0.0.1");
  auto api = rtc::make_api({}, {}, {});
  ASSERT_TRUE(api);
  rtc::Configuration config;
  config.ice_servers.push_back({{"stun:localhost:" + std::to_string(stun.port())}, "", ""});
  auto pc = (*api)->create_peer_connection(config);
  ASSERT_TRUE(pc) << pc.error();
  auto desc = answer(**pc, sample_offer());
  EXPECT_EQ((*pc)->ice_gathering_state(), rtc::IceGatheringState::Complete);
  EXPECT_EQ(stun.requests(), 0);
  auto candidates = candidate_lines(desc.sdp);
  EXPECT_FALSE(candidates.empty());
  for (auto& c : candidates) EXPECT_EQ(fields_of(c).type, "host") << c;
}

// Gathering waits for the resolver only briefly, and the next offer not at all: the
// first offer goes on without the name (the resolver is still at it), and once the
// resolver has given up, the next offer knows the name fails and does not wait for it.
TEST(StunGatheringTest, UnresolvableNameStillGathersHostCandidates) {
  platform::log::Capture capture;
  auto logged = [&](const std::string& prefix) {
    auto messages = capture.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  };
  const std::string waited = "STUN server no-such-host.invalid not resolved yet";
  const std::string gave_up = "STUN server no-such-host.invalid not resolved:";

  auto api = rtc::make_api({}, {}, {});
  ASSERT_TRUE(api);
  rtc::Configuration config;
  config.ice_servers.push_back({{"stun:no-such-host.invalid"}, "", ""});
  for (int round = 0; round < 2; ++round) {
    auto pc = (*api)->create_peer_connection(config);
    ASSERT_TRUE(pc) << pc.error();
    auto start = std::chrono::steady_clock::now();
    auto desc = answer(**pc, sample_offer());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ((*pc)->ice_gathering_state(), rtc::IceGatheringState::Complete) << "round " << round;
    auto candidates = candidate_lines(desc.sdp);
    EXPECT_FALSE(candidates.empty());
    for (auto& c : candidates) EXPECT_EQ(fields_of(c).type, "host") << c;
    if (round == 0) {
      // Gathered without the name; or the resolver failed even sooner than the short
      // wait, and then well before its own time-out.
      if (!logged(waited)) {
        EXPECT_TRUE(logged(gave_up));
        EXPECT_LT(took, 2500ms);
      }
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!logged(gave_up) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(logged(gave_up)) << "the resolver never gave up";
      capture.clear();
    } else {
      EXPECT_FALSE(logged(waited)) << "the second offer waited for a name known to fail";
    }
  }
}
