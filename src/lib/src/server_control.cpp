#include "desktop/server_control.hpp"

#include <fmt/format.h>

#include <utility>

#include "desktop/console.hpp"
#include "server/lan_ip.hpp"
#include "server/run_server.hpp"

namespace desktop {

namespace asio = boost::asio;

Host real_host() {
  return Host{
      [](std::shared_ptr<server::AppHandle> app, std::filesystem::path config_dir, std::uint16_t port,
         engine::PortSender port_tx, engine::ShutdownReceiver shutdown_rx) {
        return server::run_server(std::move(app), std::move(config_dir), port, std::move(port_tx),
                                  std::move(shutdown_rx));
      },
      [] { return server::select_best_lan_ip(); },
  };
}

asio::awaitable<void> server_task(RunServerFn run_server, std::shared_ptr<server::AppHandle> app,
                                  std::filesystem::path config_dir, engine::PortSender port_tx,
                                  engine::ShutdownReceiver shutdown_rx, std::uint16_t port) {
  auto end = co_await run_server(std::move(app), std::move(config_dir), port, std::move(port_tx),
                                 std::move(shutdown_rx));
  // No suspension between the host's end and this line: the start logic aborts this task
  // as soon as the port channel closes, and the reason must be out before.
  if (!end) print_err(fmt::format("Server error: {}", end.error()));
}

asio::awaitable<base::Result<NetworkInfo, std::string>> launch_server(App app, std::shared_ptr<ServerSlot> server,
                                                                      std::optional<std::uint16_t> port) {
  auto slot = co_await server->lock();
  if (*slot) {
    const auto fresh = app.host.select_best_lan_ip();
    co_return NetworkInfo{(*slot)->port, (*slot)->lan_ip, fresh && fresh->second};
  }

  auto [port_tx, port_rx] = engine::port_channel();
  NetworkInfo info{0, FALLBACK_LAN_IP, false};
  if (auto lan = app.host.select_best_lan_ip()) {
    info.lan_ip = std::move(lan->first);
    info.is_mobile = lan->second;
  }
  const std::uint16_t requested = port.value_or(DEFAULT_PORT);
  auto dir = ensure_app_config_dir(app.config_dir);
  if (!dir) co_return base::unexpected(std::move(dir.error()));

  auto [shutdown_tx, shutdown_rx] = engine::shutdown_channel();
  auto task = platform::async::spawn(app.executor, server_task(app.host.run_server, app.events, *dir,
                                                               std::move(port_tx), std::move(shutdown_rx), requested));

  // No time limit: the host either binds or gives up, and either ends this wait.
  auto bound = co_await port_rx.recv();
  if (!bound) {
    // The host has returned (its frame held port_tx), so the task is ending: waiting for
    // it costs nothing and puts its "Server error" line before whatever the caller prints.
    task.abort();
    (void)co_await task.join();
    co_return base::unexpected(std::string(PORT_DETECTION_FAILED));
  }
  info.port = *bound;
  slot->emplace(RunningServer{info.lan_ip, std::move(task), std::move(shutdown_tx), info.port});
  save_app_config(app.config_dir, info.port);
  co_return info;
}

asio::awaitable<std::string> stop_server(std::shared_ptr<ServerSlot> server) {
  auto slot = co_await server->lock();
  if (!*slot) co_return "Server is not running";
  RunningServer running = std::move(**slot);
  slot->reset();
  // A host that already ended has dropped its receiver; the send then just fails.
  (void)std::move(running.shutdown_tx).send({});
  (void)co_await running.task.join();
  co_return "Server stopped";
}

asio::awaitable<bool> get_server_status(std::shared_ptr<ServerSlot> server) {
  auto slot = co_await server->lock();
  co_return slot->has_value();
}

asio::awaitable<NetworkInfo> get_network_info(App app, std::shared_ptr<ServerSlot> server) {
  auto slot = co_await server->lock();
  const auto lan = app.host.select_best_lan_ip();
  if (*slot) co_return NetworkInfo{(*slot)->port, (*slot)->lan_ip, lan && lan->second};
  if (!lan) co_return NetworkInfo{0, FALLBACK_LAN_IP, false};
  co_return NetworkInfo{0, lan->first, lan->second};
}

asio::awaitable<void> auto_start_server(App app, std::shared_ptr<ServerSlot> server,
                                        std::optional<std::uint16_t> port) {
  if (port) print_out(fmt::format("Starting server automatically on port {}...", *port));
  else print_out("Starting server automatically on default port...");
  auto started = co_await launch_server(std::move(app), std::move(server), port);
  if (!started) print_err(fmt::format("Auto-start server error: {}", started.error()));
}

void setup_app(const App& app, const ServerState& state) {
  const AppConfig config = load_app_config(app.config_dir);
  platform::async::spawn(app.executor, auto_start_server(app, state.server, config.last_port)).detach();
}

}  // namespace desktop
