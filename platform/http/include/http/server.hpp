#pragma once
// HTTP/1.1 serving over a bound listener, with keep-alive and graceful shutdown.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/result.hpp"
#include "http/message.hpp"

namespace platform::http {

struct ServeOptions {
  // Each read of a request header and each write of a response must end within this, or
  // the connection is dropped: a silent client cannot hold a connection (and so a graceful
  // stop) for ever. A body's read has the shorter of this and body_deadline.
  std::chrono::steady_clock::duration io_deadline = std::chrono::seconds(30);
  // A connection must deliver each request head whole within this from the moment it is
  // awaited (the accept, or the end of the answer before), or it is closed: a client that
  // trickles its head or sits idle cannot hold its place for the whole io_deadline.
  std::chrono::steady_clock::duration header_deadline = std::chrono::seconds(5);
  // A request body must arrive whole within this from the moment its handler reads it
  // ("100 Continue" first, when the client asked for it). Past it the handler's read
  // fails with BodyError::Kind::TimedOut, and the handler's answer is sent before the
  // connection closes.
  std::chrono::steady_clock::duration body_deadline = std::chrono::seconds(5);
  // Largest request header accepted (431 beyond it).
  std::uint32_t header_limit = 64 * 1024;
  // Pause after an accept failure that is not the peer's doing (such as running out of
  // file descriptors) before accepting again.
  std::chrono::steady_clock::duration accept_retry_pause = std::chrono::seconds(1);
  // Told of every failed accept; serving goes on unless the listener itself is unusable.
  std::function<void(const boost::system::error_code&)> on_accept_error;
  // Connections open at once, in all and from one client address (0: no cap). One over
  // either cap is answered 503 with a short text and closed, so idle clients cannot take
  // every descriptor the process has. Up to max_refusing such answers are under way at
  // once (each holds its connection for a second at most, so the answer is read rather
  // than lost to a reset); beyond that a refused connection is closed at once.
  std::size_t max_connections = 0;
  std::size_t max_connections_per_address = 0;
  std::size_t max_refusing = 64;
  // Told of each connection closed for a cap, with the count that reached it.
  std::function<void(const boost::asio::ip::address&, bool per_address, std::size_t open)> on_connection_refused;
};

// Serves `handler` on every connection accepted from `listener` (bound and listening),
// one task per connection on its own strand, each handler in its connection's task,
// until `shutdown_signal` completes. Then it stops accepting, closes the listener,
// closes idle keep-alive connections at once, lets requests under way finish (their
// answers carry "Connection: close") and returns when the last connection has ended.
// Returns an error only when the listener itself fails for good.
boost::asio::awaitable<base::Result<void, boost::system::error_code>> serve(
    boost::asio::ip::tcp::acceptor listener, Handler handler, boost::asio::awaitable<void> shutdown_signal,
    ServeOptions options = {});

}  // namespace platform::http
