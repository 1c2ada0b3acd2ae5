#pragma once
// A server run on a small runtime for the host's tests: its own environment and
// configuration directory, a recording application handle, the fake WebRTC stack,
// and the log and events to look at afterwards. Binds 0.0.0.0, so only inside the
// namespace runner.

#include "async/runtime.hpp"
#include "dotenv/dotenv.hpp"
#include "engine/channels.hpp"
#include "engine_testing/fake_rtc.hpp"
#include "log/log.hpp"
#include "server/run_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace run_test {

namespace async = platform::async;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Result = base::Result<void, std::string>;
using Env = std::map<std::string, std::string>;

class RecordingApp final : public server::AppHandle {
 public:
  bool emit(std::string_view event, std::string_view payload) noexcept override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
    return deliver_;
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void refuse() { deliver_ = false; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  bool deliver_ = true;
};

// A fresh directory under the system's temporary one, removed at the end.
struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvelin-run-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// Another program's hold on a TCP port: a listening socket without SO_REUSEADDR.
inline asio::ip::tcp::acceptor hold_port(asio::io_context& ctx, std::uint16_t port, const char* address = "0.0.0.0") {
  asio::ip::tcp::acceptor a(ctx);
  asio::ip::tcp::endpoint ep(asio::ip::make_address(address), port);
  a.open(ep.protocol());
  a.bind(ep);
  a.listen();
  return a;
}

// Polls, generously, until `cond` holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline std::vector<std::string> host_lines(const platform::log::Capture& capture) {
  std::vector<std::string> out;
  for (auto& r : capture.records()) {
    if (r.target == "quarvelin_server_lib::server") out.push_back(r.message);
  }
  return out;
}

inline int count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (auto& l : lines) n += l == line;
  return n;
}

// One run of run_server. The environment is the real one left out (a map stands in for
// it), so each run reads only what the test sets and the .env file it writes.
class ServerRun {
 public:
  explicit ServerRun(std::map<std::string, std::string> real_env = {}, server::RunOptions options = {})
      : real_env_(std::move(real_env)),
        env_([this](const std::string& key) -> std::optional<std::string> {
          auto it = real_env_.find(key);
          if (it == real_env_.end()) return std::nullopt;
          return it->second;
        }),
        options_(std::move(options)) {
    options_.environment = &env_;
    if (!options_.build_api) {
      options_.build_api =
          [this](const engine::ServerConfig&) -> base::Result<std::shared_ptr<platform::rtc::Api>, std::string> {
        return std::shared_ptr<platform::rtc::Api>(api);
      };
    }
    auto user_hook = std::move(options_.on_engine_state);
    options_.on_engine_state = [this, user_hook](std::shared_ptr<const engine::EngineState> state) {
      {
        std::lock_guard lock(mutex_);
        engine_ = state;
      }
      if (user_hook) user_hook(state);
    };
  }

  ~ServerRun() {
    if (task_ && !finished()) {
      stop();
      wait(60s);
    }
    for (auto& pc : api->created()) pc->clear_handlers();
    // What holds the runtime's strands goes first: the runtime is the first member to go.
    task_.detach();
    std::lock_guard lock(mutex_);
    engine_.reset();
  }

  // Starts the run; its port channel's receiver stays here unless `keep_port_rx` is false.
  void start(std::uint16_t port, bool keep_port_rx = true) {
    auto [port_tx, port_rx] = engine::port_channel();
    auto [shutdown_tx, shutdown_rx] = engine::shutdown_channel();
    if (keep_port_rx) port_rx_ = std::move(port_rx);
    shutdown_tx_ = std::move(shutdown_tx);
    auto done = std::make_shared<std::promise<Result>>();
    result_ = done->get_future();
    auto body = [this, port, done, port_tx = std::move(port_tx),
                 shutdown_rx = std::move(shutdown_rx)]() mutable -> asio::awaitable<void> {
      auto r = co_await server::run_server(app, dir.path, port, std::move(port_tx), std::move(shutdown_rx), options_);
      done->set_value(std::move(r));
    };
    task_ = runtime.spawn(std::move(body));
  }

  // The reported port, or nothing when the channel closed unsent.
  std::optional<std::uint16_t> port() {
    auto got = async::block_on(runtime, [&] { return port_rx_.recv(); });
    if (!got) return std::nullopt;
    return *got;
  }

  void stop() {
    if (shutdown_tx_) std::move(shutdown_tx_).send({});
  }
  void drop_shutdown_sender() { shutdown_tx_ = {}; }

  bool wait(std::chrono::milliseconds limit = 60s) {
    return result_.valid() && result_.wait_for(limit) == std::future_status::ready;
  }
  bool finished() { return result_.valid() && result_.wait_for(0s) == std::future_status::ready; }
  Result result() {
    EXPECT_TRUE(wait()) << "the run did not end";
    return result_.get();
  }

  std::shared_ptr<const engine::EngineState> engine() {
    std::lock_guard lock(mutex_);
    return engine_;
  }

  platform::log::Capture capture;  // first, so it sees everything
  TempDir dir;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<fake::Api> api = std::make_shared<fake::Api>();

 private:
  std::map<std::string, std::string> real_env_;
  platform::dotenv::Environment env_;
  server::RunOptions options_;
  engine::PortReceiver port_rx_;
  engine::ShutdownSender shutdown_tx_;
  std::future<Result> result_;
  async::Task<void> task_;
  std::mutex mutex_;
  std::shared_ptr<const engine::EngineState> engine_;

 public:
  // Last, so it stops (and drops what is still queued) while everything above still lives.
  async::Runtime runtime{2};
};

}  // namespace run_test
