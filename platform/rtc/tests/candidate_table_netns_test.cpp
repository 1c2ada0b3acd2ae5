// Which sockets a peer connection opens and which candidates its answer carries, on a
// namespace with loopback and two veth addresses, with and without a NAT 1-to-1 address.
#include "rtc_testing/support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <utility>

using namespace rtc_test;

namespace {

constexpr const char* kFirst = "10.201.0.1";   // q0, as the runner sets it up
constexpr const char* kSecond = "10.202.0.1";  // added on q1 here
constexpr const char* kForeign = "198.51.100.7";

bool inside_own_namespace() {
  const char* outer = std::getenv("QUARVELIN_OUTER_NETNS");
  return outer && std::filesystem::read_symlink("/proc/self/ns/net").string() != outer;
}

// UDP sockets of this namespace (the test is the only process in it).
std::size_t udp_sockets() {
  std::size_t n = 0;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) ++n;
  }
  return n;
}

class CandidateTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!inside_own_namespace()) return;
    std::string command = std::string("ip addr add ") + kSecond + "/24 dev q1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void SetUp() override {
    if (!inside_own_namespace()) GTEST_SKIP() << "only inside scripts/netns-run";
  }
};

}  // namespace

TEST_F(CandidateTableTest, CandidatesAndSockets) {
  struct Case {
    const char* name;
    std::optional<std::string> nat;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> ports;
    std::multiset<std::string> addresses;  // of the answer's candidates
    std::size_t sockets;
  };
  const Case cases[] = {
      {"no NAT address: every veth address, no loopback", {}, {}, {kFirst, kSecond}, 2},
      {"NAT address on q0: its socket only", kFirst, {}, {kFirst}, 1},
      {"NAT address on q1: its socket only", kSecond, {}, {kSecond}, 1},
      {"NAT address on loopback: loopback only", "127.0.0.1", {}, {"127.0.0.1"}, 1},
      {"foreign NAT address: every veth socket, rewritten", kForeign, {}, {kForeign, kForeign}, 2},
      {"foreign NAT address, one port: one candidate for both sockets",
       kForeign,
       std::pair{41000, 41000},
       {kForeign},
       2},
  };
  const std::size_t baseline = udp_sockets();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::SettingEngine settings;
    if (c.nat) {
      settings.set_nat_1to1_ips({*c.nat}, rtc::CandidateType::Host);
      settings.set_ip_filter([](const boost::asio::ip::address& a) { return a.is_v4(); });
    }
    if (c.ports) {
      ASSERT_TRUE(settings.set_ephemeral_udp_port_range(c.ports->first, c.ports->second));
    }
    auto api = new_api(std::move(settings));
    auto pc = new_pc(*api);
    auto desc = answer(*pc, sample_offer());
    EXPECT_EQ(pc->ice_gathering_state(), rtc::IceGatheringState::Complete);
    EXPECT_NE(desc.sdp.find("a=end-of-candidates"), std::string::npos);
    EXPECT_EQ(udp_sockets(), baseline + c.sockets);

    std::multiset<std::string> addresses;
    std::set<std::pair<std::string, int>> endpoints;
    for (const auto& line : candidate_lines(desc.sdp)) {
      auto f = fields_of(line);
      EXPECT_EQ(f.type, "host") << line;
      addresses.insert(f.address);
      EXPECT_TRUE(endpoints.emplace(f.address, f.port).second) << "repeated: " << line;
      if (c.ports) {
        EXPECT_EQ(f.port, c.ports->first) << line;
      }
    }
    EXPECT_EQ(addresses, c.addresses) << desc.sdp;
    EXPECT_TRUE(await(pc->close()));
    pc.reset();
    // The sockets are freed on the loop, a little later.
    for (int i = 0; i < 500 && udp_sockets() != baseline; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(udp_sockets(), baseline);
  }
}
