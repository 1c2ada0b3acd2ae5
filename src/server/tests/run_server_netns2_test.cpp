// The start broadcast of whole server runs, as a second machine on the LAN sees it: one
// "ping" per start, a start that fails on its configuration included.
#include "broadcast_support.hpp"
#include "run_support.hpp"

#include <sys/socket.h>
#include <sys/time.h>

namespace {

using namespace run_test;

TEST(RunServerBroadcast, EveryStartSendsOnePing) {
  const int fd = broadcast_test::socket_in_peer_namespace(9);
  ASSERT_GE(fd, 0) << "needs scripts/netns-run --two";
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  {
    ServerRun good(Env{{"STUN_URL", "none"}});
    good.start(4000);
    ASSERT_EQ(good.port(), 4000);
    good.stop();
    ASSERT_TRUE(good.result());
  }
  {
    ServerRun bad(Env{{"MAX_CONNECTIONS_PER_IP", "0"}});
    bad.start(4000);
    EXPECT_EQ(bad.port(), std::nullopt);
    ASSERT_FALSE(bad.result());
  }
  // A unicast marker after both: anything between would be a third datagram.
  const int marker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(0x0AC90002);  // 10.201.0.2
  ASSERT_EQ(sendto(marker, "end", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
  close(marker);

  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    seen.emplace_back(buf, static_cast<std::size_t>(n));
    if (seen.back() == "ping") {
      EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x0AC90001u);  // from 10.201.0.1
      EXPECT_NE(ntohs(from.sin_port), 9);
    }
  }
  close(fd);
  EXPECT_EQ(seen, (std::vector<std::string>{"ping", "ping", "end"}));
}

}  // namespace
