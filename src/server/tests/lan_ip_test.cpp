/*
 * Checks choose_best_lan_ip against a table of interface name and address lists, the lowering of
 * names before the word checks, and the log lines of a choice. The expected results rank IPv4
 * addresses by interface name and address range, keep the first address on a tie, and drop IPv6
 * addresses, loopback and names containing excluded words. The bool of a result is needs_warning,
 * true when the chosen name reads as neither Wi-Fi nor Ethernet.
 */
#include "server/lan_ip.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::net::InterfaceAddress;
using platform::net::IpAddress;
using Choice = std::optional<std::pair<std::string, bool>>;

// Builds an IPv4 pair from its four octets, in the order they are written.
InterfaceAddress v4(std::string name, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {std::move(name), IpAddress::v4(a, b, c, d)};
}

// An IPv6 pair (fe80::1); only its family matters, since every case expects IPv6 to be skipped.
InterfaceAddress v6(std::string name) {
  return {std::move(name), {IpAddress::Family::V6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
}

// One row of the table: what names the row in a failure, pairs are listed in the order the system
// would give them, and expected is the address with needs_warning, or nullopt when nothing is
// chosen.
struct Case {
  const char* what;
  std::vector<InterfaceAddress> pairs;
  Choice expected;
};

TEST(LanIp, ChoiceTable) {
  const std::vector<Case> cases = {
      {"equal scores keep the system's order",
       {v4("Wi-Fi", 192, 168, 1, 20), v4("Ethernet", 10, 0, 0, 5)},
       std::pair{"192.168.1.20", false}},
      {"equal scores keep the system's order, reversed",
       {v4("Ethernet", 10, 0, 0, 5), v4("Wi-Fi", 192, 168, 1, 20)},
       std::pair{"10.0.0.5", false}},
      {"a link-local Ethernet address (8) beats a private one on another name (5)",
       {v4("Local Area Connection* 2", 192, 168, 137, 1), v4("Ethernet", 169, 254, 10, 7)},
       std::pair{"169.254.10.7", false}},
      {"only a name with none of the words: chosen, with the warning",
       {v4("Local Area Connection* 2", 192, 168, 137, 1)},
       std::pair{"192.168.137.1", true}},
      {"public on another name (3) loses to private on another name (5)",
       {v4("Mobile", 100, 64, 0, 1), v4("Mobile 2", 172, 31, 0, 1)},
       std::pair{"172.31.0.1", true}},
      {"private ranges are exactly 10/8, 172.16/12 and 192.168/16",
       {v4("x", 172, 15, 0, 1), v4("x", 172, 32, 0, 1), v4("x", 192, 169, 0, 1), v4("x", 11, 0, 0, 1),
        v4("x", 172, 16, 0, 1)},
       std::pair{"172.16.0.1", true}},
      {"vEthernet contains ethernet but is dropped", {v4("vEthernet (WSL)", 172, 20, 0, 1)}, std::nullopt},
      {"loopback pseudo-interface is dropped", {v4("Loopback Pseudo-Interface 1", 127, 0, 0, 1)}, std::nullopt},
      {"words inside longer words drop too",
       {v4("transit link", 10, 0, 0, 1), v4("untapped", 10, 0, 0, 2), v4("stunnel", 10, 0, 0, 3)},
       std::nullopt},
      {"each of the words drops",
       {v4("p2p0", 10, 0, 0, 1), v4("awdl0", 10, 0, 0, 1), v4("llw0", 10, 0, 0, 1), v4("dummy0", 10, 0, 0, 1),
        v4("br-bridge", 10, 0, 0, 1), v4("docker0", 10, 0, 0, 1), v4("myvpn", 10, 0, 0, 1), v4("tun0", 10, 0, 0, 1),
        v4("vboxnet0", 10, 0, 0, 1), v4("VMware Network Adapter", 10, 0, 0, 1), v4("tailscale0", 10, 0, 0, 1),
        v4("ZeroTier One", 10, 0, 0, 1), v4("Hyper-V Switch", 10, 0, 0, 1)},
       std::nullopt},
      {"IPv6 addresses are skipped", {v6("Ethernet"), v6("Wi-Fi")}, std::nullopt},
      {"IPv6 before IPv4 on the same interface", {v6("eth0"), v4("eth0", 10, 1, 2, 3)}, std::pair{"10.1.2.3", false}},
      {"nothing at all", {}, std::nullopt},
      {"en0 counts by its prefix", {v4("x", 10, 0, 0, 1), v4("en0", 8, 8, 4, 4)}, std::pair{"8.8.4.4", false}},
      {"eth1 counts by its prefix", {v4("x", 10, 0, 0, 1), v4("eth1", 8, 8, 4, 4)}, std::pair{"8.8.4.4", false}},
      {"a one-letter name never counts", {v4("e", 10, 0, 0, 1)}, std::pair{"10.0.0.1", true}},
      {"\"lan\" anywhere counts", {v4("x", 10, 0, 0, 1), v4("My LAN", 8, 8, 4, 4)}, std::pair{"8.8.4.4", false}},
      // Linux names.
      {"wlp2s0 is Wi-Fi", {v4("wlp2s0", 192, 168, 0, 7)}, std::pair{"192.168.0.7", false}},
      {"wlo1 is Wi-Fi", {v4("wlo1", 192, 168, 0, 8)}, std::pair{"192.168.0.8", false}},
      {"wlan0 is Wi-Fi", {v4("wlan0", 192, 168, 0, 9)}, std::pair{"192.168.0.9", false}},
      {"enp3s0 is Ethernet", {v4("enp3s0", 192, 168, 0, 10)}, std::pair{"192.168.0.10", false}},
      {"docker0 and virbr0 drop; wwan0 warns",
       {v4("docker0", 172, 17, 0, 1), v4("virbr0-bridge", 192, 168, 122, 1), v4("wwan0", 10, 64, 0, 2)},
       std::pair{"10.64.0.2", true}},
      {"a veth of a container (vethXXXX) is no Wi-Fi or Ethernet",
       {v4("veth1a2b", 10, 0, 3, 1)},
       std::pair{"10.0.3.1", true}},
      {"upper case is lowered first",
       {v4("ETH0", 10, 0, 0, 1), v4("DOCKER1", 10, 0, 0, 2)},
       std::pair{"10.0.0.1", false}},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so every row runs and each failing row is reported under its
  // what.
  for (const auto& c : cases) {
    EXPECT_EQ(server::choose_best_lan_ip(c.pairs), c.expected) << c.what;
  }
}

// Only ASCII letters are expected to change ("É" stays). The Kelvin sign is expected to lower to
// ASCII "k", making "docker", and "İ" to "i" plus a combining dot. So "WIFİ" still contains "wifi"
// while "WİFI" does not.
TEST(LanIp, LowerCaseIsUnicodeWhereItMatters) {
  EXPECT_EQ(server::lower_interface_name("Wi-Fi \xC3\x89"), "wi-fi \xC3\x89");  // É stays (not ASCII)
  EXPECT_TRUE(
      server::is_excluded_interface(server::lower_interface_name("DOC\xE2\x84\xAA"
                                                                 "ER")));  // Kelvin sign
  EXPECT_TRUE(server::is_wifi_or_eth(server::lower_interface_name("WIF\xC4\xB0")));
  EXPECT_FALSE(
      server::is_wifi_or_eth(server::lower_interface_name("W\xC4\xB0"
                                                          "FI")));
}

// The IPv6 and docker0 entries produce no "Interface check" line, so only surviving candidates are
// logged, each with its classification, and then the choice. The second Ethernet address loses the
// tie to the first.
TEST(LanIp, LogsEveryCandidateAndTheChoice) {
  platform::log::Capture capture;
  const std::vector<InterfaceAddress> pairs = {v6("Ethernet"), v4("Ethernet", 10, 0, 0, 5), v4("Ethernet", 10, 0, 0, 6),
                                               v4("docker0", 172, 17, 0, 1),
                                               v4("Local Area Connection* 2", 192, 168, 137, 1)};
  server::choose_best_lan_ip(pairs);
  const auto records = capture.records();
  std::vector<std::string> messages;
  for (const auto& r : records) {
    EXPECT_EQ(r.target, "quarvelin_server_lib::server");
    EXPECT_EQ(r.level, platform::log::Level::Info);
    messages.push_back(r.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Interface check: name=Ethernet, ip=10.0.0.5, is_wifi_or_eth=true, needs_warning=false",
                          "Interface check: name=Ethernet, ip=10.0.0.6, is_wifi_or_eth=true, needs_warning=false",
                          "Interface check: name=Local Area Connection* 2, ip=192.168.137.1, is_wifi_or_eth=false, "
                          "needs_warning=true",
                          "Selected best LAN IP: 10.0.0.5 (needs_warning: false)"}));

  // When every candidate is dropped, nothing at all is logged, not even a selection line.
  capture.clear();
  server::choose_best_lan_ip(std::vector<InterfaceAddress>{v4("docker0", 172, 17, 0, 1)});
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
