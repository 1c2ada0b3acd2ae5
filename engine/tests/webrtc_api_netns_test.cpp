// The API object's candidates, inside the test's own namespace (veth 10.201.0.1 with the
// default route on it).
#include "engine/webrtc_api.hpp"

#include "engine/config.hpp"

#include "rtc_testing/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

namespace rtc = platform::rtc;

std::vector<std::pair<std::string, std::string>> host_candidates(const std::string& sdp) {
  std::vector<std::pair<std::string, std::string>> out;  // address, port
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    // A prefix test: rfind from position 0 can only match at the start.
    if (line.rfind("a=candidate:", 0) != 0) continue;
    std::istringstream fields(line);
    std::string foundation, component, transport, priority, address, port, typ, type;
    // The first token keeps the "a=candidate:" prefix glued to the foundation; only address, port
    // and type are used.
    fields >> foundation >> component >> transport >> priority >> address >> port >> typ >> type;
    if (type == "host") out.emplace_back(address, port);
  }
  return out;
}

// Answers the shared sample offer on a fresh peer connection and returns the answer's SDP; a
// failed creation throws its error text.
std::string answer_sdp(rtc::Api& api) {
  auto pc = api.create_peer_connection({});
  if (!pc) throw std::runtime_error(pc.error());
  auto answer = rtc_test::answer(**pc, rtc_test::sample_offer());
  rtc_test::await((*pc)->close());
  return answer.sdp;
}

// Builds the API from a configuration with only the NAT setting and port range set; with
// detection_works false the detector reports no address, as a failed detection would.
std::shared_ptr<rtc::Api> api_for(const std::optional<std::string>& nat,
                                  std::optional<std::pair<std::uint16_t, std::uint16_t>> range = std::nullopt,
                                  bool detection_works = true) {
  engine::ServerConfig config;
  config.nat_1to1_ip = nat;
  config.ice_port_range = range;
  auto api = engine::build_webrtc_api(config, [&]() -> std::optional<std::string> {
    if (!detection_works) return std::nullopt;
    return engine::detect_lan_ip();
  });
  if (!api) throw std::runtime_error(api.error());
  return *api;
}

TEST(WebRtcApi, HostCandidatesCarryTheMappedAddressAndNoIpv6) {
  // An IPv6 address beside the runner's IPv4 one (nodad: usable at once).
  const char* outer = std::getenv("QUARVELIN_OUTER_NETNS");
  // The variable holds the outer namespace's link, so a match means the test runs outside its own
  // namespace.
  ASSERT_TRUE(outer && std::filesystem::read_symlink("/proc/self/ns/net").string() != outer)
      << "only inside scripts/netns-run";
  ASSERT_EQ(std::system("ip -6 addr add fd00:201::1/64 dev q0 nodad"), 0);
  // Without a mapping the stack offers every interface address as it is, IPv6 included,
  // loopback not.
  auto unmapped = host_candidates(answer_sdp(*api_for(std::nullopt, std::nullopt, false)));
  std::vector<std::string> addresses;
  for (auto& [address, port] : unmapped) addresses.push_back(address);
  // Sorted so the check does not depend on the order the candidates appear in.
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.201.0.1", "fd00:201::1"}));
  for (auto nat : {std::optional<std::string>{}, std::optional<std::string>{"auto"}}) {
    // The detected address is this machine's: its socket only, and no IPv6.
    auto candidates = host_candidates(answer_sdp(*api_for(nat)));
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].first, "10.201.0.1");
  }
  auto candidates = host_candidates(answer_sdp(*api_for("127.0.0.1")));
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].first, "127.0.0.1");
}

TEST(WebRtcApi, PortRangeOfOnePort) {
  // Equal ends give a one-port range; every host candidate must then use port 47123.
  auto api = api_for("10.201.0.1", std::pair<std::uint16_t, std::uint16_t>{47123, 47123});
  auto candidates = host_candidates(answer_sdp(*api));
  ASSERT_FALSE(candidates.empty());
  for (auto& [address, port] : candidates) EXPECT_EQ(port, "47123");
}

}  // namespace
