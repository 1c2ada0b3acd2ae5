#pragma once
// One test server from start to stop: configuration, port probe, the engine's API, state,
// tasks and routes with the browser client as the fallback, then the shutdown that
// closes every peer connection.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "engine/channels.hpp"
#include "engine/config.hpp"
#include "engine/state.hpp"
#include "rtc/api.hpp"
#include "server/app_handle.hpp"
#include "server/broadcast_ping.hpp"

namespace platform::dotenv {
class Environment;
}

namespace server {

// What a run is built from besides its inputs. The defaults are the real ones; tests
// replace them to stay on loopback, keep their environment apart or reach the table.
struct RunOptions {
  // Where .env is loaded into and the configuration read from; null: the process's.
  platform::dotenv::Environment* environment = nullptr;
  PingRoute ping_route = broadcast_route();
  // Makes the WebRTC API object from the configuration; empty: the engine's own.
  std::function<base::Result<std::shared_ptr<platform::rtc::Api>, std::string>(const engine::ServerConfig&)> build_api;
  // Told of the engine state once it exists, before anything is served.
  std::function<void(std::shared_ptr<const engine::EngineState>)> on_engine_state;
};

// Serves until `shutdown_rx` yields or its sender is dropped. The bound port goes out
// on `port_tx` once; a run that fails before binding drops it unsent. The error is the
// configuration's text, "Could not find any available port", the WebRTC API's failure
// or the serve call's I/O error. Requested port 0 binds a port the system chooses,
// which is what is reported, logged and served.
boost::asio::awaitable<base::Result<void, std::string>> run_server(std::shared_ptr<AppHandle> app,
                                                                   std::filesystem::path config_dir, std::uint16_t port,
                                                                   engine::PortSender port_tx,
                                                                   engine::ShutdownReceiver shutdown_rx,
                                                                   RunOptions options = {});

// Completes when `shutdown_rx` yields its value or its sender is gone, then logs
// "Shutdown signal received, closing server...".
boost::asio::awaitable<void> shutdown_signal(engine::ShutdownReceiver shutdown_rx);

// Empties the table under its write lock, held throughout: each entry is removed and,
// when it has a peer connection, that connection is closed (outcome ignored) before the
// next id.
boost::asio::awaitable<void> close_all_connections(engine::ConnectionTable& table);

}  // namespace server
