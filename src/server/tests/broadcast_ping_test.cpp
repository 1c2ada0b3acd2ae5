/*
 * Tests broadcast_route and broadcast_ping over loopback: the real route's endpoints, two runs
 * that each deliver exactly one "ping" with nothing logged, and a run whose source port is taken,
 * which sends nothing and throws nothing. Each run goes through broadcast_test::run, which drives
 * one broadcast_ping to its end and expects no exception.
 */
#include "broadcast_support.hpp"

#include "log/log.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <string>

namespace {

using namespace broadcast_test;

// Drops the sender's endpoint, which these loopback tests do not check.
std::string receive(udp::socket& s) {
  udp::endpoint from;
  return broadcast_test::receive(s, from);
}

TEST(BroadcastPing, RealRouteIsTheLimitedBroadcastOnPortNine) {
  const auto route = server::broadcast_route();
  EXPECT_EQ(route.bind, udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  EXPECT_EQ(route.destination, udp::endpoint(asio::ip::make_address("255.255.255.255"), 9));
}

TEST(BroadcastPing, SendsPingOncePerCall) {
  platform::log::Capture capture;
  asio::io_context ctx;
  const auto lo = asio::ip::make_address("127.0.0.1");
  udp::socket receiver(ctx, udp::endpoint(lo, 0));
  timeval tv{20, 0};
  setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const server::PingRoute route{udp::endpoint(lo, 0), receiver.local_endpoint()};

  run(route);
  run(route);
  // Sent after both runs: a third datagram before "end" would reveal an extra send.
  udp::socket marker(ctx, udp::endpoint(lo, 0));
  marker.send_to(asio::buffer(std::string("end")), receiver.local_endpoint());
  EXPECT_EQ(receive(receiver), "ping");
  EXPECT_EQ(receive(receiver), "ping");
  EXPECT_EQ(receive(receiver), "end");
  EXPECT_TRUE(capture.records().empty());
}

TEST(BroadcastPing, UnbindableSourceEndsSilently) {
  platform::log::Capture capture;
  asio::io_context ctx;
  const auto lo = asio::ip::make_address("127.0.0.1");
  udp::socket receiver(ctx, udp::endpoint(lo, 0));
  // Holds the port the route binds to, so broadcast_ping's bind fails.
  udp::socket holder(ctx, udp::endpoint(lo, 0));
  run({holder.local_endpoint(), receiver.local_endpoint()});  // port in use: nothing sent
  // A non-blocking receive reporting would_block shows no datagram arrived, without waiting for a
  // time-out.
  receiver.non_blocking(true);
  char buf[8];
  boost::system::error_code ec;
  receiver.receive(asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
