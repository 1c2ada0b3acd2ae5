#pragma once
// An engine over the fake stack on a small runtime, for the engine's unit tests, with
// ways to look at the connection table and the log from a test body.

#include "async/runtime.hpp"
#include "async/wall_clock.hpp"
#include "engine/data_channel.hpp"
#include "engine/state.hpp"
#include "engine_testing/fake_rtc.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace engine_test {

namespace async = platform::async;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::log::Capture;
using platform::log::Level;

inline engine::ServerConfig test_config() {
  engine::ServerConfig config;
  config.stun_enabled = false;
  config.stun_url = "";
  config.ice_gathering_timeout = async::Duration::seconds(30);
  return config;
}

// Polls (generously) until `cond` holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline int count_lines(const Capture& capture, const std::string& message) {
  int n = 0;
  for (auto& r : capture.records()) n += r.message == message;
  return n;
}

inline bool has_line(const Capture& capture, Level level, const std::string& message) {
  for (auto& r : capture.records()) {
    if (r.level == level && r.message == message && r.target == "webrtc_udp_test_server") return true;
  }
  return false;
}

// Lines at `level` or above, in order.
inline std::vector<std::string> lines_from(const Capture& capture, Level level) {
  std::vector<std::string> out;
  for (auto& r : capture.records()) {
    if (r.level >= level) out.push_back(r.message);
  }
  return out;
}

// The steady clock of a harness's new-connection pace and client lines: it stands still
// unless a test moves it, so that no verdict depends on how fast the machine runs.
inline std::atomic<std::int64_t> steady_ms{0};
inline engine::Connections::Clock::time_point steady_now() {
  return engine::Connections::Clock::time_point(std::chrono::milliseconds(steady_ms.load()));
}

struct Harness {
  explicit Harness(engine::ServerConfig config = test_config(), engine::DescriptorRoom descriptors = {}) {
    engine = engine::make_engine_state(api, config, descriptors, nullptr, engine::make_client_line_group(&steady_now));
    engine->connections->try_write()->set_clock(&steady_now);
  }
  // Empties the table as the host does at shutdown: the handlers of the fake peer
  // connections hold the engine state.
  ~Harness() {
    for (auto& pc : api->created()) pc->clear_handlers();
    if (auto table = engine->connections->try_write()) clear(*table);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return async::block_on(runtime, std::move(work));
  }

  // Copies out of the table, taken without waiting (nobody else holds it in these tests).
  template <class F>
  auto with_table(F f) {
    auto table = engine->connections->try_write();
    if (!table) throw std::runtime_error("the table is locked");
    return f(*table);
  }
  void clear() {
    with_table([](engine::Connections& t) {
      clear(t);
      return 0;
    });
  }
  static void clear(engine::Connections& t) {
    for (auto& id : t.ids()) t.remove(id);
  }
  std::size_t size() {
    return with_table([](engine::Connections& t) { return t.size(); });
  }
  bool has(const std::string& id) {
    return with_table([&](engine::Connections& t) { return t.find(id) != nullptr; });
  }
  std::optional<engine::ConnectionEntry> entry(const std::string& id) {
    return with_table([&](engine::Connections& t) -> std::optional<engine::ConnectionEntry> {
      auto* found = t.find(id);
      if (!found) return std::nullopt;
      return *found;
    });
  }
  void insert(const std::string& id, const std::string& ip, std::shared_ptr<platform::rtc::PeerConnection> pc = nullptr,
              async::WallTime created_at = async::wall_now()) {
    with_table([&](engine::Connections& t) {
      t.insert(id, engine::ConnectionEntry{ip, engine::make_shared_counter(), std::move(pc), created_at});
      return 0;
    });
  }

  async::Runtime runtime{2};
  std::shared_ptr<fake::Api> api = std::make_shared<fake::Api>();
  std::shared_ptr<const engine::EngineState> engine;
};

}  // namespace engine_test
