// The real broadcast, from this namespace over q0 to a receiver on port 9 in the second
// namespace (q1, 10.201.0.2). The receiver's socket is made in that namespace by a thread
// that enters it; a socket stays in the namespace it was made in.
#include "broadcast_support.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <string>

namespace {

using namespace broadcast_test;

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
