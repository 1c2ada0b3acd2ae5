#pragma once
// Shared pieces of the controller's tests: a scripted host in place of the real one, a
// recording window, a temporary configuration directory and captured standard streams.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "async/runtime.hpp"
#include "desktop/server_control.hpp"

namespace desktop_test {

namespace async = platform::async;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class RecordingApp final : public server::AppHandle {
 public:
  bool emit(std::string_view event, std::string_view payload) noexcept override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
    return true;
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvelin-desktop-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Everything written to one of the standard descriptors while it lives.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    saved_ = ::dup(fd_);
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvelin-fd-XXXXXX").string();
    const int file = ::mkstemp(pattern.data());
    path_ = pattern;
    ::dup2(file, fd_);
    ::close(file);
  }
  ~FdCapture() {
    restore();
    std::filesystem::remove(path_);
  }
  // Puts the descriptor back; the text so far.
  std::string text() {
    restore();
    return read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  std::filesystem::path path_;
};

// Polls, generously: a loaded machine can be slow, and nothing here measures time.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A host that does what each run is told, in order.
class FakeHost : public std::enable_shared_from_this<FakeHost> {
 public:
  enum class Kind {
    Serve,        // binds (the requested port + offset) and serves until stopped
    FailConfig,   // a configuration error before binding
    EndAfterBind  // binds, then its serving fails at once
  };
  struct Run {
    Kind kind = Kind::Serve;
    std::uint16_t offset = 0;
    std::string error = "MAX_CONNECTIONS must be at least 1";
    bool gated = false;  // waits for open_gate() before acting
  };

  void plan(Run run) {
    std::lock_guard lock(mutex_);
    plans_.push_back(std::move(run));
  }
  void set_lan(desktop::LanChoice lan) {
    std::lock_guard lock(mutex_);
    lan_ = std::move(lan);
  }
  // Lets the oldest gated run go on.
  void open_gate() {
    std::optional<async::oneshot::Sender<async::Unit>> gate;
    {
      std::lock_guard lock(mutex_);
      if (gates_.empty()) return;
      gate.emplace(std::move(gates_.front()));
      gates_.pop_front();
    }
    std::move(*gate).send({});
  }

  int entered() const { return locked(entered_); }
  int stopped() const { return locked(stopped_); }
  int lan_calls() const { return locked(lan_calls_); }
  std::vector<std::uint16_t> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  std::vector<std::filesystem::path> dirs() const {
    std::lock_guard lock(mutex_);
    return dirs_;
  }

  desktop::Host host() {
    auto self = shared_from_this();
    return desktop::Host{
        [self](std::shared_ptr<server::AppHandle> app, std::filesystem::path dir, std::uint16_t port,
               engine::PortSender port_tx, engine::ShutdownReceiver shutdown_rx) {
          return self->run(std::move(app), std::move(dir), port, std::move(port_tx), std::move(shutdown_rx));
        },
        [self] {
          std::lock_guard lock(self->mutex_);
          ++self->lan_calls_;
          return self->lan_;
        },
    };
  }

 private:
  int locked(const int& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  asio::awaitable<base::Result<void, std::string>> run(std::shared_ptr<server::AppHandle> app,
                                                       std::filesystem::path dir, std::uint16_t port,
                                                       engine::PortSender port_tx,
                                                       engine::ShutdownReceiver shutdown_rx) {
    Run plan;
    std::optional<async::oneshot::Receiver<async::Unit>> gate;
    {
      std::lock_guard lock(mutex_);
      if (!plans_.empty()) {
        plan = plans_.front();
        plans_.pop_front();
      }
      requested_.push_back(port);
      dirs_.push_back(dir);
      if (plan.gated) {
        auto [tx, rx] = async::oneshot::channel<async::Unit>();
        gates_.push_back(std::move(tx));
        gate.emplace(std::move(rx));
      }
      ++entered_;
    }
    if (gate) (void)co_await gate->recv();
    // As the real host does, the outcome comes after at least one hop on the runtime.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (plan.kind == Kind::FailConfig) co_return base::unexpected(plan.error);
    // Each port below the one bound was busy, and the windows are told, as by the real host.
    for (std::uint16_t busy = port; busy < port + plan.offset; ++busy) {
      app->emit(server::SERVER_LOG_EVENT, server::to_json(server::ServerLogEvent{
                                              "Port " + std::to_string(busy) + " is busy, trying next...", "warning"}));
    }
    std::move(port_tx).send(static_cast<std::uint16_t>(port + plan.offset));
    if (plan.kind == Kind::EndAfterBind) co_return base::unexpected(std::string("serve failed"));
    (void)co_await shutdown_rx.recv();
    {
      std::lock_guard lock(mutex_);
      ++stopped_;
    }
    co_return base::Result<void, std::string>{};
  }

  mutable std::mutex mutex_;
  std::deque<Run> plans_;
  std::deque<async::oneshot::Sender<async::Unit>> gates_;
  desktop::LanChoice lan_;
  int entered_ = 0;
  int stopped_ = 0;
  int lan_calls_ = 0;
  std::vector<std::uint16_t> requested_;
  std::vector<std::filesystem::path> dirs_;
};

// A runtime, a fake host and a configuration directory: the application as the
// controller sees it.
struct Fixture {
  Fixture() : runtime(2), fake(std::make_shared<FakeHost>()) {
    config_dir = temp.path / "config" / "com.quarvelin.server";
    app.executor = runtime.executor();
    app.events = std::make_shared<RecordingApp>();
    app.config_dir = [dir = config_dir]() -> base::Result<std::filesystem::path, std::string> { return dir; };
    app.host = fake->host();
  }
  // A server left running is stopped while everything it uses is still there.
  ~Fixture() { (void)run(desktop::stop_server(state.server)); }

  template <class T>
  T run(asio::awaitable<T> work) {
    return async::block_on(runtime, std::move(work));
  }
  // Spawned, to be joined later.
  template <class T>
  async::Task<T> start(asio::awaitable<T> work) {
    return runtime.spawn(std::move(work));
  }
  template <class T>
  T join(async::Task<T>& task) {
    auto end = async::block_on(runtime, [&] { return task.join(); });
    EXPECT_TRUE(end.has_value());
    return std::move(*end);
  }

  std::string config_json() const { return read_file(config_dir / "config.json"); }

  TempDir temp;
  async::Runtime runtime;
  std::shared_ptr<FakeHost> fake;
  std::filesystem::path config_dir;
  desktop::App app;
  desktop::ServerState state;
};

}  // namespace desktop_test
