// The one-namespace runner: loopback up, q0 with 10.201.0.1 and a default route through
// it, so LAN-address detection works and nothing leaves the namespace.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

TEST(OneNamespace, OwnNamespaceWithTheVethPair) {
  const char* outer = std::getenv("QUARVELIN_OUTER_NETNS");
  ASSERT_NE(outer, nullptr) << "run by scripts/netns-run";
  EXPECT_NE(std::filesystem::read_symlink("/proc/self/ns/net").string(), outer);
  std::set<std::string> names;
  if (struct if_nameindex* list = if_nameindex()) {
    for (auto* i = list; i->if_index != 0; ++i) names.insert(i->if_name);
    if_freenameindex(list);
  }
  EXPECT_EQ(names, (std::set<std::string>{"lo", "q0", "q1"}));
}

TEST(OneNamespace, DefaultRouteLeadsThroughQ0) {
  // Connecting a UDP socket sends nothing; it only picks the route and the local address.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "10.201.0.1");
  ::close(fd);
}
