#pragma once
// Shared pieces of the stack's tests: a real offerer in a child process, a recorder of
// state changes, and a way to await the stack's operations from a test body.

#include "rtc/api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rtc_test {

using namespace std::chrono_literals;
namespace rtc = platform::rtc;

template <class T>
T await(boost::asio::awaitable<T> op) {
  // Never destroyed: the loop thread that posted the completion may still be inside that
  // post (signalling the scheduler) when run() has already returned here.
  thread_local auto* io = new boost::asio::io_context();
  io->restart();
  std::optional<T> result;
  boost::asio::co_spawn(
      *io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(op)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io->run();
  return std::move(*result);
}

inline std::string source_root() {
  const char* root = std::getenv("QUARVELIN_ROOT");
  return root ? root : ".";
}

// A program started with `args` and nothing of this environment but `env`, its standard
// output and error into the file `log`: the pid, or -1 when it could not start.
inline pid_t spawn_logged(std::vector<std::string> args, std::vector<std::string> env, const std::string& log) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A child process started in the source root, talking JSON lines on its standard input
// and output.
class JsonLineProcess {
 public:
  explicit JsonLineProcess(std::vector<std::string> args) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string cwd = source_root();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + args.front());
    }
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  JsonLineProcess(const JsonLineProcess&) = delete;
  JsonLineProcess& operator=(const JsonLineProcess&) = delete;
  ~JsonLineProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(in_);
    close(out_);
  }

  pid_t pid() const { return pid_; }

  void send(const nlohmann::json& msg) {
    std::string line = msg.dump() + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(in_, p, left);
      if (n <= 0) throw std::runtime_error("write to child process failed");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // The next message that has `key` (others are dropped), or nothing within `timeout`.
  std::optional<nlohmann::json> next(const std::string& key, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!messages_.empty()) {
        auto msg = std::move(messages_.front());
        messages_.pop_front();
        if (msg.contains(key)) return msg;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1 << 16];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      // A result line can hold every round trip of a run: look for its end only in what is new.
      std::size_t from = buffer_.size();
      buffer_.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto nl = buffer_.find('\n', from); nl != std::string::npos; nl = buffer_.find('\n', nl + 1)) {
        auto parsed = nlohmann::json::parse(buffer_.begin() + static_cast<std::ptrdiff_t>(start),
                                            buffer_.begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
        if (!parsed.is_discarded()) messages_.push_back(std::move(parsed));
        start = nl + 1;
      }
      buffer_.erase(0, start);
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::deque<nlohmann::json> messages_;
};

// node platform/rtc/testing/<script> <mode>, talking JSON lines.
class Offerer : public JsonLineProcess {
 public:
  explicit Offerer(const std::string& mode, const std::string& script_name = "offerer.mjs")
      : JsonLineProcess({"node", source_root() + "/platform/rtc/testing/" + script_name, mode}) {}

  // Waits until the offerer reports `state` (skipping others); false on time-out.
  bool wait_state(const std::string& state, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto msg = next("state", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()))) {
      if ((*msg)["state"] == state) return true;
    }
    return false;
  }

  std::string offer() {
    auto msg = next("offer", 60s);
    if (!msg) throw std::runtime_error("offerer sent no offer");
    return (*msg)["offer"].get<std::string>();
  }
};

// Records every connection state a peer connection reports.
class StateLog {
 public:
  std::function<void(rtc::PeerConnectionState)> handler() {
    return [this](rtc::PeerConnectionState s) {
      std::lock_guard lock(mutex_);
      states_.push_back(s);
      cv_.notify_all();
    };
  }
  bool wait_for(rtc::PeerConnectionState s, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return std::find(states_.begin(), states_.end(), s) != states_.end(); });
  }
  std::vector<rtc::PeerConnectionState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<rtc::PeerConnectionState> states_;
};

inline std::shared_ptr<rtc::Api> new_api(rtc::SettingEngine settings = {}) {
  auto api = rtc::make_api({}, {}, std::move(settings));
  if (!api) throw std::runtime_error(api.error());
  return *api;
}

inline std::shared_ptr<rtc::PeerConnection> new_pc(rtc::Api& api, const rtc::Configuration& config = {}) {
  auto pc = api.create_peer_connection(config);
  if (!pc) throw std::runtime_error(pc.error());
  return *pc;
}

inline std::vector<std::string> candidate_lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = sdp.find("a=candidate:", pos)) != std::string::npos) {
    auto end = sdp.find_first_of("\r\n", pos);
    out.push_back(sdp.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Fields of "a=candidate:f c udp prio ADDRESS PORT typ TYPE ...".
struct CandidateFields {
  std::string address;
  int port = 0;
  std::string type;
};
inline CandidateFields fields_of(const std::string& line) {
  std::istringstream in(line);
  std::string foundation, component, transport, priority, typ;
  CandidateFields f;
  in >> foundation >> component >> transport >> priority >> f.address >> f.port >> typ >> f.type;
  return f;
}

inline std::size_t open_fds() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Clang's sanitizers symbolize through an llvm-symbolizer child, started at the first
  // report or suppressed race and kept with two pipes: start it before anything is counted.
  [[maybe_unused]] static const bool symbolizer_started = [] {
    char name[256];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%f", name, sizeof name);
    return true;
  }();
#endif
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline std::string sample_offer(const std::string& fingerprint_line =
                                    "a=fingerprint:sha-256 "
                                    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:"
                                    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF") {
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0\r\n"
         "a=msid-semantic: WMS\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Xk3d\r\n"
         "a=ice-pwd:q8bS0rOjd7wPgd1fM2yVZ4Qc\r\n"
         "a=ice-options:trickle\r\n" +
         fingerprint_line +
         "\r\n"
         "a=setup:actpass\r\n"
         "a=mid:0\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:262144\r\n";
}

// Answers `offer` on `pc` and waits for gathering to finish; the local description.
inline rtc::SessionDescription answer(rtc::PeerConnection& pc, const std::string& offer);

// A peer connection of its own API object, answering a real offerer, its states recorded.
struct Session {
  std::shared_ptr<rtc::Api> api = new_api();
  std::shared_ptr<rtc::PeerConnection> pc = new_pc(*api);
  StateLog states;
  Offerer offerer;

  explicit Session(const std::string& mode) : offerer(mode) { pc->on_connection_state_change(states.handler()); }

  // Answers the offerer's offer (changed by `edit` first) and hands it the answer.
  rtc::SessionDescription answer_offer(const std::function<void(std::string&)>& edit = {}) {
    std::string offer = offerer.offer();
    if (edit) edit(offer);
    auto desc = answer(*pc, offer);
    offerer.send({{"answer", desc.sdp}});
    return desc;
  }
};

inline rtc::SessionDescription answer(rtc::PeerConnection& pc, const std::string& offer) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool complete = false;
  };
  auto done = std::make_shared<Done>();
  pc.on_ice_gathering_state_change([done](rtc::IceGatheringState s) {
    std::lock_guard lock(done->mutex);
    if (s == rtc::IceGatheringState::Complete) done->complete = true;
    done->cv.notify_all();
  });
  auto srd = await(pc.set_remote_description({rtc::SdpType::Offer, offer}));
  if (!srd) throw std::runtime_error("set_remote_description: " + srd.error());
  auto ans = await(pc.create_answer());
  if (!ans) throw std::runtime_error("create_answer: " + ans.error());
  auto sld = await(pc.set_local_description(*ans));
  if (!sld) throw std::runtime_error("set_local_description: " + sld.error());
  std::unique_lock lock(done->mutex);
  done->cv.wait_for(lock, 10s, [&] { return done->complete; });
  return *pc.local_description();
}

}  // namespace rtc_test
