// Runs one test server from a terminal until Ctrl-C or SIGTERM, with the per-user
// configuration directory and log lines on standard output.
//
//   quarvelin-headless [--port N]      (default 4000)

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "async/runtime.hpp"
#include "base/config_dir.hpp"
#include "engine/channels.hpp"
#include "engine/env_file.hpp"
#include "log/log.hpp"
#include "server/lan_ip.hpp"
#include "server/run_server.hpp"

namespace {

constexpr std::uint16_t kDefaultPort = 4000;
constexpr const char* kAppIdentifier = "com.quarvelin.server";

// No window here: busy ports already show in the log.
class TerminalApp final : public server::AppHandle {
 public:
  bool emit(std::string_view, std::string_view) noexcept override { return true; }
};

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--port N]   (N from 0 to 65535; 0 lets the system choose; default %u)\n", program,
               kDefaultPort);
  return 2;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<std::uint16_t> parsed;
    if ((arg == "--port" || arg == "-p") && i + 1 < argc) parsed = parse_port(argv[++i]);
    else if (arg.starts_with("--port=")) parsed = parse_port(arg.substr(7));
    if (!parsed) return usage(argv[0]);
    port = *parsed;
  }

  if (auto installed = platform::log::install(platform::log::options_from_env(engine::LOG_FILTER_VARIABLE));
      !installed) {
    std::fprintf(stderr, "Logging: %s\n", installed.error().c_str());
  }

  const auto dir = base::app_config_dir(kAppIdentifier);
  if (!dir) {
    std::fprintf(stderr, "No configuration directory: %s\n", dir.error().c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    std::fprintf(stderr, "Cannot create %s: %s\n", dir->c_str(), ec.message().c_str());
    return 1;
  }

  platform::async::Runtime runtime;
  auto [port_tx, port_rx] = engine::port_channel();
  auto [shutdown_tx, shutdown_rx] = engine::shutdown_channel();

  // The first signal stops the server gracefully; a second one ends the process at once. A
  // signal that comes before the address to open is printed stops the server once it is,
  // so that the address never follows the shutdown's last line.
  struct Stop {
    std::mutex mutex;
    std::optional<engine::ShutdownSender> sender;
    bool address_told = false;
    bool asked = false;
    void send() {
      if (sender) std::move(*sender).send({});
      sender.reset();
    }
  };
  auto stop = std::make_shared<Stop>();
  stop->sender.emplace(std::move(shutdown_tx));
  boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  signals.async_wait([stop, &signals](const boost::system::error_code& error, int) {
    if (error) return;
    {
      std::lock_guard lock(stop->mutex);
      stop->asked = true;
      if (stop->address_told) stop->send();
    }
    signals.async_wait([](const boost::system::error_code& again, int) {
      if (!again) std::_Exit(130);
    });
  });

  auto task = runtime.spawn(
      server::run_server(std::make_shared<TerminalApp>(), *dir, port, std::move(port_tx), std::move(shutdown_rx)));

  // Named again: clang 14 cannot capture a structured binding.
  if (auto bound = platform::async::block_on(runtime, [&port = port_rx] { return port.recv(); })) {
    const auto lan = server::select_best_lan_ip();
    const std::string ip = lan ? lan->first : "127.0.0.1";
    std::printf("Open http://%s:%u/ from another device on this network (Ctrl-C stops)%s\n", ip.c_str(),
                static_cast<unsigned>(*bound),
                lan && lan->second ? "; this interface may be a mobile or virtual one" : "");
    std::fflush(stdout);
  }
  {
    std::lock_guard lock(stop->mutex);
    stop->address_told = true;
    if (stop->asked) stop->send();
  }

  auto end = platform::async::block_on(runtime, [&] { return task.join(); });
  boost::system::error_code ignored;
  signals.cancel(ignored);
  if (!end) {
    std::fprintf(stderr, "Server error: %s\n", end.error().what.c_str());
    return 1;
  }
  if (!*end) {
    std::fprintf(stderr, "Server error: %s\n", end->error().c_str());
    return 1;
  }
  return 0;
}
