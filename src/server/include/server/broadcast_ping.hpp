#pragma once
// One "ping" datagram to the LAN's limited broadcast address at every server start.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

namespace server {

struct PingRoute {
  boost::asio::ip::udp::endpoint bind;         // where the sending socket is bound
  boost::asio::ip::udp::endpoint destination;  // where the datagram goes
};

// 0.0.0.0:0 to 255.255.255.255:9.
PingRoute broadcast_route();

// Binds, enables broadcast, sends "ping" once and ends. Every failure is silent: a failed
// bind sends nothing, a refused broadcast option or send is ignored.
boost::asio::awaitable<void> broadcast_ping();
// The same over another route, for tests that must stay on loopback.
boost::asio::awaitable<void> broadcast_ping(PingRoute route);

}  // namespace server
