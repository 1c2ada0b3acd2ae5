#include "server/run_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "base/descriptors.hpp"
#include "base/os_error.hpp"

#include "async/runtime_executor.hpp"
#include "async/task.hpp"
#include "dotenv/dotenv.hpp"
#include "engine/env_file.hpp"
#include "engine/router.hpp"
#include "engine/memory_return.hpp"
#include "engine/stale_cleanup.hpp"
#include "engine/stun_server.hpp"
#include "engine/webrtc_api.hpp"
#include "http/cors.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "server_log.hpp"
#include "server/static_files.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using asio::ip::tcp;
using detail::server_log;

// A listener on 0.0.0.0:port, or nothing when any step fails: the port counts as busy.
std::optional<tcp::acceptor> try_listen(const asio::any_io_executor& ex, std::uint16_t port) {
  tcp::acceptor listener(ex);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  boost::system::error_code ec;
  listener.open(endpoint.protocol(), ec);
  // As other runtimes do on Linux: a port left in TIME_WAIT by the last run can be bound
  // again, while a port another socket listens on still cannot.
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(128, ec);
  if (ec) return std::nullopt;
  return listener;
}

// From `requested` upward; each busy port is logged and reported to the windows.
std::optional<tcp::acceptor> probe_ports(const asio::any_io_executor& ex, std::uint16_t requested, AppHandle& app) {
  std::uint16_t port = requested;
  for (;;) {
    if (auto listener = try_listen(ex, port)) return listener;
    std::string message = fmt::format("Port {} is busy, trying next...", port);
    server_log().info("{}", message);
    app.emit(SERVER_LOG_EVENT, to_json(ServerLogEvent{std::move(message), "warning"}));
    if (port == 65535) return std::nullopt;
    ++port;
  }
}

void log_embedded_assets(platform::embed::Tree tree) {
  for (const auto& entry : tree) {
    if (entry.is_file()) server_log().info("Embedded asset: {}", entry.path);
  }
}

http::Handler app_handler(std::shared_ptr<const engine::EngineState> state) {
  auto router = engine::engine_router(std::move(state));
  router.fallback(
      [](http::Request& request) -> asio::awaitable<http::Response> { co_return static_handler(request.path()); });
  return http::allow_any_cors(std::move(router).into_handler());
}

// HTTP connections get a share of the descriptors; the peer connections what is left.
// One address gets what a browser opens (six per host, a few tabs, the page's offers and
// health checks), so that a handful of hostile devices cannot fill the total; the header
// deadline frees what they hold within seconds.
struct HttpCaps {
  std::size_t total;
  std::size_t per_address;
  std::size_t refusing;  // refused connections held for their 503
};
constexpr std::size_t kHttpPerAddress = 32;
HttpCaps http_caps(std::uint64_t ceiling) {
  const auto total = static_cast<std::size_t>(std::clamp<std::uint64_t>(ceiling / 8, 8 * kHttpPerAddress, 4096));
  return {total, kHttpPerAddress, http::ServeOptions{}.max_refusing};
}

// Left free beyond the HTTP share and what is open at start: the STUN responder, the
// resolver, descriptors GLib and the stack open later.
constexpr std::uint64_t kDescriptorSpare = 32;

base::DescriptorLimit raise_descriptor_limit() {
  auto limit = base::raise_descriptor_limit();
  if (limit.error != 0) {
    server_log().warn("Could not raise the file descriptor limit {} to the hard limit {}: {}", limit.soft, limit.hard,
                      base::os_error_text(limit.error));
  } else if (limit.soft != limit.soft_before) {
    server_log().info("File descriptor limit raised from {} to {}", limit.soft_before, limit.soft);
  }
  return limit;
}

engine::DescriptorRoom descriptor_room(std::uint64_t ceiling, const platform::rtc::Api& api,
                                       const engine::ServerConfig& config, const HttpCaps& caps) {
  engine::DescriptorRoom room;
  room.ceiling = ceiling;
  room.per_peer = api.descriptors_per_peer();
  if (room.per_peer == 0 || ceiling == 0) return room;
  const std::uint64_t reserved = base::open_descriptors() + caps.total + caps.refusing + kDescriptorSpare;
  room.peers = ceiling > reserved ? (ceiling - reserved) / room.per_peer : 0;
  if (room.peers >= config.max_connections) {
    server_log().info(
        "File descriptor limit {}: MAX_CONNECTIONS {} x {} descriptors per peer connection fit beside {} HTTP "
        "connections, {} per client address",
        ceiling, config.max_connections, room.per_peer, caps.total, caps.per_address);
  } else {
    server_log().warn(
        "File descriptor limit {} holds {} peer connections of {} descriptors each, fewer than MAX_CONNECTIONS {}, "
        "beside {} HTTP connections, {} per client address; offers beyond them are refused",
        ceiling, room.peers, room.per_peer, config.max_connections, caps.total, caps.per_address);
  }
  return room;
}

http::ServeOptions serve_options(const HttpCaps& caps) {
  http::ServeOptions options;
  options.max_connections = caps.total;
  options.max_connections_per_address = caps.per_address;
  options.max_refusing = caps.refusing;
  // A flood of refusals is told once a second.
  auto last = std::make_shared<std::atomic<std::int64_t>>(0);
  options.on_connection_refused = [caps, last](const asio::ip::address& from, bool per_address, std::size_t open) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    auto before = last->load();
    if (now == before || !last->compare_exchange_strong(before, now)) return;
    if (per_address) {
      server_log().warn("HTTP connection from {} closed: {} open from that address, the limit is {}", from.to_string(),
                        open, caps.per_address);
    } else {
      server_log().warn("HTTP connection from {} closed: {} open, the limit is {}", from.to_string(), open, caps.total);
    }
  };
  return options;
}

}  // namespace

asio::awaitable<void> shutdown_signal(engine::ShutdownReceiver shutdown_rx) {
  // A value and a dropped sender both mean stop.
  (void)co_await shutdown_rx.recv();
  server_log().info("Shutdown signal received, closing server...");
}

asio::awaitable<void> close_all_connections(engine::ConnectionTable& table) {
  auto connections = co_await table.write();
  for (const auto& id : connections->ids()) {
    auto entry = connections->remove(id);
    if (!entry || !entry->peer_connection) continue;
    server_log().info("Closing peer connection: {}", id);
    (void)co_await entry->peer_connection->close();
  }
}

asio::awaitable<base::Result<void, std::string>> run_server(std::shared_ptr<AppHandle> app,
                                                            std::filesystem::path config_dir, std::uint16_t port,
                                                            engine::PortSender port_tx,
                                                            engine::ShutdownReceiver shutdown_rx, RunOptions options) {
  const auto ex = platform::async::runtime_executor(co_await asio::this_coro::executor);
  const auto descriptor_limit = raise_descriptor_limit();
  platform::async::spawn(ex, broadcast_ping(options.ping_route)).detach();

  auto& env = options.environment ? *options.environment : platform::dotenv::Environment::process();
  engine::ensure_env_file(config_dir, env);
  auto config = engine::ServerConfig::from_lookup([&env](const std::string& key) { return env.get(key); });
  if (!config) co_return base::unexpected(std::move(config.error()));

  log_embedded_assets(EMBEDDED_DIST);

  auto listener = probe_ports(ex, port, *app);
  if (!listener) co_return base::unexpected(std::string("Could not find any available port"));
  // The probe counter, except for port 0, where only the listener knows the port.
  boost::system::error_code ec;
  const std::uint16_t bound = listener->local_endpoint(ec).port();
  if (ec) co_return base::unexpected("Failed to read the bound port: " + ec.message());

  config->port = std::to_string(bound);
  config->log_summary();
  const std::string address = "0.0.0.0:" + config->port;
  server_log().info("Successfully bound to port {}", bound);
  std::move(port_tx).send(bound);

  auto api = options.build_api ? options.build_api(*config) : engine::build_webrtc_api(*config);
  if (!api) co_return base::unexpected(std::move(api.error()));
  const std::uint64_t ceiling = descriptor_limit.soft > 0 ? descriptor_limit.soft : base::descriptor_ceiling();
  const auto caps = http_caps(ceiling);
  auto room = descriptor_room(ceiling, **api, *config, caps);
  auto hop = std::make_shared<engine::RuntimeHop>(ex);
  auto state = engine::make_engine_state(std::move(*api), *config, room, hop);
  if (options.on_engine_state) options.on_engine_state(state);

  auto cleanup = platform::async::spawn(ex, engine::run_periodic_cleanup(state));
  auto memory = platform::async::spawn(ex, engine::run_memory_return(state));
  std::optional<platform::async::Task<void>> stun;
  if (config->stun_enabled) stun = platform::async::spawn(ex, engine::run_stun_server("0.0.0.0:" + config->stun_port));

  server_log().info("Serving embedded static files from: ../dist");
  auto handler = app_handler(state);
  server_log().info("Starting HTTP/WebRTC server on {}", address);
  auto served = co_await http::serve(std::move(*listener), std::move(handler), shutdown_signal(std::move(shutdown_rx)),
                                     serve_options(caps));
  // Every request has ended: what the stack reports from here on starts nothing, and the
  // closes below do their own removals.
  hop->close();

  co_await close_all_connections(*state->connections);
  cleanup.abort();
  memory.abort();
  if (stun) stun->abort();
  server_log().info("Server shutdown complete.");
  if (!served) co_return base::unexpected(served.error().message());
  co_return base::Result<void, std::string>{};
}

}  // namespace server
