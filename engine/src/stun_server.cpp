#include "engine/stun_server.hpp"

#include "engine/stun.hpp"
#include "log/source_lines.hpp"
#include "engine_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <charconv>
#include <optional>
#include <vector>

namespace engine {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// No honest client makes the responder write a line: one address's first three are written,
// then one every 20 s; all addresses together (forged ones cost nothing) 30 at once, then
// 5 a second.
constexpr platform::log::SourceLines::Limits STUN_LINE_LIMITS{3, std::chrono::seconds(20), 30,
                                                              std::chrono::milliseconds(200)};

std::string endpoint_text(const udp::endpoint& e) {
  const auto address = e.address();
  const std::string port = std::to_string(e.port());
  return address.is_v6() ? "[" + address.to_string() + "]:" + port : address.to_string() + ":" + port;
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" or "[v6]:port"; the port a decimal u16 with an optional '+', as the
// configuration accepts it ("+3478", "03478").
std::optional<HostPort> split_host_port(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || ptr != last || first == last || port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::move(host), static_cast<std::uint16_t>(port)};
}

// Binds `socket` to the first address the text gives that can be bound. Answers the
// reason when none can. No SO_REUSEADDR: a port in use must fail.
asio::awaitable<std::optional<std::string>> bind_to(udp::socket& socket, const std::string& text) {
  auto parts = split_host_port(text);
  if (!parts) co_return std::string("invalid socket address");
  std::vector<udp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(parts->host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, parts->port);
  } else {
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] = co_await resolver.async_resolve(parts->host, std::to_string(parts->port),
                                                          udp::resolver::numeric_service, use_tuple);
    if (rec) co_return rec.message();
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) co_return std::string("address does not resolve");
  }
  std::string reason;
  for (const auto& endpoint : endpoints) {
    socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (!ec) co_return std::nullopt;
    reason = ec.message();
  }
  socket.close(ec);
  co_return reason;
}

}  // namespace

asio::awaitable<void> run_stun_server(std::string bind_address) {
  const auto& log = detail::engine_log();
  const auto executor = co_await asio::this_coro::executor;
  // Cancellation ends the task quietly: each wait checks for it instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancelled = [state = co_await asio::this_coro::cancellation_state] {
    return state.cancelled() != asio::cancellation_type::none;
  };
  udp::socket socket(executor);
  if (auto failure = co_await bind_to(socket, bind_address)) {
    // Without this line the configuration summary would be the only word on STUN, and it
    // says "enabled" for a responder that does not run.
    log.warn("STUN server not running: cannot bind {}: {}", bind_address, *failure);
    co_return;
  }
  log.info("STUN server listening on {}", bind_address);

  std::vector<std::uint8_t> buffer(STUN_RECV_BUFFER_SIZE);
  asio::steady_timer pause(executor);
  // One sender's flood must not silence the responder for everyone: an oversized datagram
  // costs no pause, and its lines, as a failed receive's and a failed send's, are limited
  // per sender address (a forged one included).
  platform::log::SourceLines lines(log, STUN_LINE_LIMITS);
  for (;;) {
    if (cancelled()) co_return;
    udp::endpoint sender;
    // MSG_TRUNC makes Linux report a datagram's full length instead of silently cutting
    // it to the buffer, so an oversized one is seen and dropped.
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender, MSG_TRUNC, use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec && n > buffer.size()) {
      lines.warn(sender.address().to_string(), "STUN server dropped a datagram of {} bytes from {}: longer than {}", n,
                 endpoint_text(sender), buffer.size());
      continue;
    }
    if (ec) {
      lines.error("", "STUN server socket error: {}", ec.message());
      if (cancelled()) co_return;
      pause.expires_after(STUN_ERROR_PAUSE);
      auto [wait_ec] = co_await pause.async_wait(use_tuple);
      if (wait_ec == asio::error::operation_aborted) co_return;
      continue;
    }

    const std::span<const std::uint8_t> datagram(buffer.data(), n);
    if (!is_stun_binding_request(datagram)) continue;
    const std::string who = endpoint_text(sender);
    log.debug("STUN Binding Request from {}", who);
    if (sender.address().is_v6()) {
      log.debug("IPv6 STUN request from {}, not supported", who);
      continue;
    }
    const auto response = build_stun_response(datagram, sender.address().to_v4().to_bytes(), sender.port());
    if (cancelled()) co_return;
    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(response), sender, use_tuple);
    if (send_ec == asio::error::operation_aborted) co_return;
    if (send_ec) {
      lines.warn(sender.address().to_string(), "Failed to send STUN response to {}: {}", who, send_ec.message());
    } else {
      log.debug("STUN response sent to {}", who);
    }
  }
}

}  // namespace engine
