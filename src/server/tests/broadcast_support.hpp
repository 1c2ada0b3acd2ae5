#pragma once
// Helpers of the broadcast tests: one broadcast_ping run to its end, and a receive.

#include "server/broadcast_ping.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>

namespace broadcast_test {

namespace asio = boost::asio;
using asio::ip::udp;

inline void run(server::PingRoute route) {
  asio::io_context ctx;
  bool ended = false;
  asio::co_spawn(ctx, server::broadcast_ping(route), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    ended = true;
  });
  ctx.run();
  EXPECT_TRUE(ended);
}

// One datagram's text, or the error in brackets (the socket's receive time-out included).
inline std::string receive(udp::socket& s, udp::endpoint& from) {
  char buf[64];
  boost::system::error_code ec;
  const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
  return ec ? "(" + ec.message() + ")" : std::string(buf, n);
}

}  // namespace broadcast_test
