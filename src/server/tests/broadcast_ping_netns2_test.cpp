// The real broadcast, from this namespace over q0 to a receiver on port 9 in the second
// namespace (q1, 10.201.0.2). The receiver's socket is made in that namespace by a thread
// that enters it; a socket stays in the namespace it was made in.
#include "broadcast_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace broadcast_test;

// A UDP socket bound to 0.0.0.0:port inside the second namespace, or -1.
int socket_in_peer_namespace(std::uint16_t port) {
  const char* pid = std::getenv("QUARVELIN_PEER_NETNS_PID");
  if (!pid) return -1;
  const std::string path = std::string("/proc/") + pid + "/ns/net";
  int fd = -1;
  std::thread([&] {
    const int peer = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (peer < 0) return;
    if (setns(peer, CLONE_NEWNET) == 0) {  // this thread only; it ends right after
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
      }
    }
    close(peer);
  }).join();
  return fd;
}

TEST(BroadcastPingAcrossNamespaces, ArrivesOncePerStart) {
  const int fd = socket_in_peer_namespace(9);
  ASSERT_GE(fd, 0) << "needs scripts/netns-run --two";
  asio::io_context ctx;
  udp::socket receiver(ctx, udp::v4(), fd);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  run(server::broadcast_route());
  run(server::broadcast_route());
  // A unicast marker after both: anything between would be a third datagram.
  udp::socket marker(ctx, udp::endpoint(udp::v4(), 0));
  marker.send_to(asio::buffer(std::string("end")), udp::endpoint(asio::ip::make_address("10.201.0.2"), 9));

  udp::endpoint from;
  EXPECT_EQ(receive(receiver, from), "ping");
  EXPECT_EQ(from.address().to_string(), "10.201.0.1");
  EXPECT_NE(from.port(), 9);
  EXPECT_EQ(receive(receiver, from), "ping");
  EXPECT_EQ(receive(receiver, from), "end");
}

TEST(BroadcastPingAcrossNamespaces, NoRouteEndsSilently) {
  ASSERT_EQ(std::system("ip route del default"), 0);
  ASSERT_EQ(std::system("ip addr flush dev q0"), 0);
  run(server::broadcast_route());  // the send fails; nothing to see, nothing thrown
  ASSERT_EQ(std::system("ip addr add 10.201.0.1/24 dev q0 && ip route add default dev q0"), 0);
}

}  // namespace
