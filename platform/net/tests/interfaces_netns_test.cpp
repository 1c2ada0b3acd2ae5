// Lists the interfaces of the test's own namespace: lo (up, 127.0.0.1), q0 (10.201.0.1/24)
// and q1, its veth peer, and those a case adds.
#include "net/interfaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::vector<std::string> v4_pairs() {
  auto list = platform::net::list_interface_addresses();
  EXPECT_TRUE(list) << list.error();
  std::vector<std::string> out;
  if (!list) return out;
  for (const auto& entry : *list)
    if (entry.address.is_v4()) out.push_back(entry.name + " " + entry.address.to_string());
  return out;
}

TEST(InterfacesInNamespace, PairsInSystemOrderWithoutLoopback) {
  sh("ip addr add 10.201.0.9/24 dev q0");
  sh("ip addr add 172.20.0.5/16 dev q1");
  // Interfaces come in the system's order (by index), each one's addresses in theirs.
  auto pairs = v4_pairs();
  std::vector<std::string> q0(pairs.begin(), pairs.end());
  std::erase(q0, "q1 172.20.0.5");
  EXPECT_EQ(q0, (std::vector<std::string>{"q0 10.201.0.1", "q0 10.201.0.9"}));
  EXPECT_EQ(pairs.size(), 3u);
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), "q1 172.20.0.5"), pairs.end());

  auto list = platform::net::list_interface_addresses();
  ASSERT_TRUE(list);
  for (const auto& entry : *list) EXPECT_NE(entry.name, "lo");
  sh("ip addr del 10.201.0.9/24 dev q0");
  sh("ip addr del 172.20.0.5/16 dev q1");
}

TEST(InterfacesInNamespace, LoopbackWhenAskedAndEachInterfacesState) {
  sh("ip link add name q8 type veth peer name q9");  // left down
  sh("ip addr add 192.168.78.1/24 dev q8");
  auto list = platform::net::list_interface_addresses(platform::net::Loopback::Include);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> v4;
  for (const auto& entry : *list) {
    if (!entry.address.is_v4()) continue;
    v4.push_back(entry.name + " " + entry.address.to_string() + (entry.up ? " up" : " down") +
                 (entry.loopback ? " loopback" : ""));
  }
  EXPECT_EQ(v4, (std::vector<std::string>{"lo 127.0.0.1 up loopback", "q0 10.201.0.1 up", "q8 192.168.78.1 down"}));
  sh("ip link del q8");
}

TEST(InterfacesInNamespace, NamesThatAreNoUtf8GetReplacementCharacters) {
  sh("ip link add name $(printf 'w\\377x') type veth peer name q9");
  sh("ip addr add 192.168.77.1/24 dev $(printf 'w\\377x')");
  auto pairs = v4_pairs();
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), "w\xEF\xBF\xBDx 192.168.77.1"), pairs.end());
  sh("ip link del q9");
}

}  // namespace
