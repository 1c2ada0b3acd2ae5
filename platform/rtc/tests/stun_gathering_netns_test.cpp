// Server-reflexive candidates from a STUN server named by host name.
#include "log/log.hpp"
#include "rtc_testing/support.hpp"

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

// Answers every RFC 5389 Binding request (one with the magic cookie; others it ignores, as
// strict servers do) with the same made-up mapped address, so that the server-reflexive
// candidate cannot be confused with a host candidate; after `delay`, if given.
class FakeStunServer {
 public:
  explicit FakeStunServer(const char* address, std::chrono::milliseconds delay = {}) : delay_(delay) {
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
  int old_requests() const { return old_requests_; }

 private:
  void serve() {
    while (!stop_) {
      std::uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      const std::uint8_t cookie[] = {0x21, 0x12, 0xA4, 0x42};
      if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
      if (std::memcmp(buf + 4, cookie, 4) != 0) {
        ++old_requests_;
        continue;
      }
      ++requests_;
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      std::uint8_t reply[32] = {0x01, 0x01, 0x00, 12};
      std::memcpy(reply + 4, buf + 4, 16);  // magic cookie and transaction id
      const std::uint8_t attr[] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01};
      std::memcpy(reply + 20, attr, sizeof attr);
      std::uint16_t port = 40000 ^ 0x2112;
      reply[26] = port >> 8;
      reply[27] = port & 0xFF;
      const std::uint8_t mapped[] = {198, 51, 100, 9};
      for (int i = 0; i < 4; ++i) reply[28 + i] = mapped[i] ^ cookie[i];
      sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> old_requests_{0};
  std::chrono::milliseconds delay_;
  std::thread thread_;
};

}  // namespace

// Gathering waits for the server as long as it takes, whoever waits for gathering; a
// retransmitted request is answered too, and counts once.
TEST(StunGatheringTest, ServerReflexiveCandidate) {
  for (auto delay : {0ms, 1200ms}) {
    SCOPED_TRACE("answers after " + std::to_string(delay.count()) + " ms");
    FakeStunServer stun("10.201.0.1", delay);
    auto api = rtc::make_api({}, {}, {});
    ASSERT_TRUE(api);
    rtc::Configuration config;
    config.ice_servers.push_back({{"stun:10.201.0.1:" + std::to_string(stun.port())}, "", ""});
    auto pc = (*api)->create_peer_connection(config);
    ASSERT_TRUE(pc) << pc.error();
    auto desc = answer(**pc, sample_offer());
    EXPECT_EQ((*pc)->ice_gathering_state(), rtc::IceGatheringState::Complete);
    EXPECT_GT(stun.requests(), 0);
    EXPECT_EQ(stun.old_requests(), 0) << "a request without the magic cookie";
    int srflx = 0;
    for (auto& c : candidate_lines(desc.sdp)) {
      auto f = fields_of(c);
      if (f.type != "srflx") continue;
      ++srflx;
      EXPECT_EQ(f.address, "198.51.100.9") << c;
      EXPECT_EQ(f.port, 40000) << c;
      EXPECT_NE(c.find(" raddr 10.201.0.1 rport "), std::string::npos) << c;
    }
    EXPECT_EQ(srflx, 1) << desc.sdp;
    EXPECT_TRUE(await((*pc)->close()));
  }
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

// A name that does not resolve still gives host candidates, once the resolver has given
// up; the next offer knows the name fails and asks nobody.
TEST(StunGatheringTest, UnresolvableNameStillGathersHostCandidates) {
  platform::log::Capture capture;
  auto gave_up = [&] {
    auto messages = capture.messages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.rfind("STUN server no-such-host.invalid not resolved:", 0) == 0;
    });
  };
  auto api = rtc::make_api({}, {}, {});
  ASSERT_TRUE(api);
  rtc::Configuration config;
  config.ice_servers.push_back({{"stun:no-such-host.invalid"}, "", ""});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto pc = (*api)->create_peer_connection(config);
    ASSERT_TRUE(pc) << pc.error();
    auto desc = answer(**pc, sample_offer());
    EXPECT_EQ((*pc)->ice_gathering_state(), rtc::IceGatheringState::Complete);
    auto candidates = candidate_lines(desc.sdp);
    EXPECT_FALSE(candidates.empty());
    for (auto& c : candidates) EXPECT_EQ(fields_of(c).type, "host") << c;
    EXPECT_EQ(gave_up(), 1);
    EXPECT_TRUE(await((*pc)->close()));
  }
}
