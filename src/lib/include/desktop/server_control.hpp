#pragma once
// The one test server the application runs: its record in the shared state, the start
// logic behind the Start button and the automatic start, the stop, and the two queries.
// Every operation takes the state's async mutex, so they are served one at a time in the
// order they asked.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/mutex.hpp"
#include "async/task.hpp"
#include "base/result.hpp"
#include "desktop/app_config.hpp"
#include "desktop/network_info.hpp"
#include "engine/channels.hpp"
#include "server/app_handle.hpp"

namespace desktop {

inline constexpr std::uint16_t DEFAULT_PORT = 4000;
// lan_ip when no LAN address is found.
inline constexpr const char* FALLBACK_LAN_IP = "127.0.0.1";
inline constexpr const char* PORT_DETECTION_FAILED = "Failed to start server: Port detection timed out or failed";

// The address to show and whether to warn about its interface; nothing when none is found.
using LanChoice = std::optional<std::pair<std::string, bool>>;

using RunServerFn = std::function<boost::asio::awaitable<base::Result<void, std::string>>(
    std::shared_ptr<server::AppHandle> app, std::filesystem::path config_dir, std::uint16_t port,
    engine::PortSender port_tx, engine::ShutdownReceiver shutdown_rx)>;

// The test server host as the controller uses it; tests put a scripted one in its place.
struct Host {
  RunServerFn run_server;
  std::function<LanChoice()> select_best_lan_ip;
};
// server::run_server and server::select_best_lan_ip.
Host real_host();

// What the controller needs of the running application.
struct App {
  boost::asio::any_io_executor executor;      // the runtime the server and commands run on
  std::shared_ptr<server::AppHandle> events;  // window events ("server-log")
  ConfigDirResolver config_dir;
  Host host;
};

struct RunningServer {
  std::string lan_ip;
  platform::async::Task<void> task;
  engine::ShutdownSender shutdown_tx;
  std::uint16_t port = 0;
};

using ServerSlot = platform::async::Mutex<std::optional<RunningServer>>;

// The application's managed state; a present server means one was started and not
// stopped (it stays when the server ends by itself).
struct ServerState {
  std::shared_ptr<ServerSlot> server = std::make_shared<ServerSlot>();
};

// Starts a server on `port` (DEFAULT_PORT when none) unless one is present, and answers
// the bound port and address. Holds the lock until the host has reported its port.
boost::asio::awaitable<base::Result<NetworkInfo, std::string>> launch_server(App app,
                                                                             std::shared_ptr<ServerSlot> server,
                                                                             std::optional<std::uint16_t> port);

// Runs the host to its end; its error goes to standard error as "Server error: {}".
boost::asio::awaitable<void> server_task(RunServerFn run_server, std::shared_ptr<server::AppHandle> app,
                                         std::filesystem::path config_dir, engine::PortSender port_tx,
                                         engine::ShutdownReceiver shutdown_rx, std::uint16_t port);

// "Server stopped" once the server task has ended, or "Server is not running".
boost::asio::awaitable<std::string> stop_server(std::shared_ptr<ServerSlot> server);
boost::asio::awaitable<bool> get_server_status(std::shared_ptr<ServerSlot> server);
// The stored port and address with a fresh is_mobile; port 0 and the current LAN choice
// when nothing runs.
boost::asio::awaitable<NetworkInfo> get_network_info(App app, std::shared_ptr<ServerSlot> server);

// The start at launch: one console line, then launch_server; a failure is printed once.
boost::asio::awaitable<void> auto_start_server(App app, std::shared_ptr<ServerSlot> server,
                                               std::optional<std::uint16_t> port);
// The setup hook's work: reads the saved port and starts auto_start_server detached.
void setup_app(const App& app, const ServerState& state);

}  // namespace desktop
