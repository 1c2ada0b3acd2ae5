/*
 * Builds the default broadcast route and sends one datagram over a given route, stopping quietly
 * at any socket error.
 */
#include "server/broadcast_ping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace asio = boost::asio;
using asio::ip::udp;

PingRoute broadcast_route() {
  return {udp::endpoint(asio::ip::address_v4::any(), 0), udp::endpoint(asio::ip::address_v4::broadcast(), 9)};
}

asio::awaitable<void> broadcast_ping() { return broadcast_ping(broadcast_route()); }

asio::awaitable<void> broadcast_ping(PingRoute route) {
  // No terminating zero: the datagram is exactly the four letters.
  static constexpr char payload[4] = {'p', 'i', 'n', 'g'};
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(route.bind.protocol(), ec);
  if (!ec) socket.bind(route.bind, ec);
  if (ec) co_return;
  socket.set_option(asio::socket_base::broadcast(true), ec);
  // as_tuple hands a send error back as a value, so a failed send ends the coroutine without
  // throwing.
  co_await socket.async_send_to(asio::buffer(payload), route.destination, asio::as_tuple(asio::use_awaitable));
}

}  // namespace server
