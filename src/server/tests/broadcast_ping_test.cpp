#include "server/broadcast_ping.hpp"

#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

void run(server::PingRoute route) {
  asio::io_context ctx;
  bool ended = false;
  asio::co_spawn(ctx, server::broadcast_ping(route), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    ended = true;
  });
  ctx.run();
  EXPECT_TRUE(ended);
}

std::string receive(udp::socket& s) {
  char buf[64];
  udp::endpoint from;
  boost::system::error_code ec;
  const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
  return ec ? "(" + ec.message() + ")" : std::string(buf, n);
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
  udp::socket holder(ctx, udp::endpoint(lo, 0));
  run({holder.local_endpoint(), receiver.local_endpoint()});  // port in use: nothing sent
  receiver.non_blocking(true);
  char buf[8];
  boost::system::error_code ec;
  receiver.receive(asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
