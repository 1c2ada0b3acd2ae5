// The choice over this namespace's real interfaces: the runner's q0 (10.201.0.1), then
// veth ends renamed the way Linux names Ethernet and Wi-Fi devices.
#include "server/lan_ip.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

using Choice = std::optional<std::pair<std::string, bool>>;

TEST(LanIpInNamespace, ChoosesAmongRenamedVethEnds) {
  platform::log::Capture capture;
  // Only q0 (a name with none of the words) and lo, which never counts.
  EXPECT_EQ(server::select_best_lan_ip(), (Choice{{"10.201.0.1", true}}));
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find("127.0.0.1"), std::string::npos) << m;

  sh("ip link add t7 type veth peer name p7 && ip link set t7 name eth7 && ip link set eth7 up");
  sh("ip addr add 169.254.3.7/16 dev eth7");
  // Ethernet, link-local: 8 beats q0's 5.
  EXPECT_EQ(server::select_best_lan_ip(), (Choice{{"169.254.3.7", false}}));

  sh("ip link add t9 type veth peer name p9 && ip link set t9 name wlp9s0 && ip link set wlp9s0 up");
  sh("ip addr add 192.168.9.9/24 dev wlp9s0");
  // Wi-Fi by its "wl" prefix, private: 10.
  EXPECT_EQ(server::select_best_lan_ip(), (Choice{{"192.168.9.9", false}}));

  // A private address on eth7 ties at 10; eth7 comes first in the system's order.
  sh("ip addr add 10.7.0.7/24 dev eth7");
  EXPECT_EQ(server::select_best_lan_ip(), (Choice{{"10.7.0.7", false}}));

  capture.clear();
  server::select_best_lan_ip();
  EXPECT_EQ(capture.messages().back(), "Selected best LAN IP: 10.7.0.7 (needs_warning: false)");

  sh("ip link del eth7 && ip link del wlp9s0");
}

TEST(LanIpInNamespace, NothingButLoopbackGivesNoChoice) {
  sh("ip addr flush dev q0");
  EXPECT_EQ(server::select_best_lan_ip(), std::nullopt);
  sh("ip addr add 10.201.0.1/24 dev q0 && ip route replace default dev q0");
}

}  // namespace
