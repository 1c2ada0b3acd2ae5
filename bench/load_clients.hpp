#pragma once
// The load clients of the many-peer benches: child processes that each hold many peer
// connections (or plain UDP sockets for the floor) and speak channel_peer.mjs's JSON
// lines, on cores of their own so that what a bench measures is the server, not them.
//
//   QUARVELIN_BENCH_CLIENT  lean (default): bench/lean_client.cpp, one thread a process, a core each
//                           pion: bench/pion_client, Go, one process over all its cores
//                           datachannel: bench/datachannel_client.mjs, libdatachannel in node
//                           wrtc: platform/rtc/tests/channel_peer.mjs, libwebrtc in node
//   QUARVELIN_CLIENT_CPUS   a taskset list (e.g. 3-5): the client processes run there
//
// Each client's CPU time is read from /proc, so a bench can print what a message cost
// the clients beside what it cost the server.

#include "channel_echo.hpp"

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

using rtc_test::json;

inline std::string client_kind() {
  const char* kind = std::getenv("QUARVELIN_BENCH_CLIENT");
  return kind && *kind ? kind : "lean";
}

inline std::string client_cpus() {
  const char* cpus = std::getenv("QUARVELIN_CLIENT_CPUS");
  return cpus ? cpus : "";
}

// The cores a taskset list names ("3-5,7" is 3, 4, 5 and 7).
inline std::vector<int> cpu_list(const std::string& list) {
  std::vector<int> cores;
  std::istringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (part.empty()) continue;
    auto dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int c = first; c <= last; ++c) cores.push_back(c);
  }
  return cores;
}
inline int cpu_count(const std::string& list) { return static_cast<int>(cpu_list(list).size()); }

// A Go client spreads its peers over every core it is given itself; the node ones have
// one JavaScript thread each, so a bench wants about one of those per core, and the lean
// client is one thread: each of its processes gets a core of its own.
inline bool one_process_for_all_cores(const std::string& kind) { return kind == "pion"; }
inline bool one_core_each(const std::string& kind) { return kind == "lean"; }

class LoadClient {
 public:
  LoadClient(const std::string& kind, const std::string& cpus) {
    std::vector<std::string> args;
    if (!cpus.empty()) args = {"taskset", "-c", cpus};
    const std::string root = rtc_test::source_root();
    if (kind == "lean") {
      args.push_back(QUARVELIN_LEAN_CLIENT);
    } else if (kind == "pion") {
      if (std::string(QUARVELIN_PION_CLIENT).empty()) throw std::runtime_error("the pion load client is not built (no go)");
      args.push_back(QUARVELIN_PION_CLIENT);
    } else if (kind == "datachannel") {
      args.insert(args.end(), {"node", root + "/bench/datachannel_client.mjs"});
    } else if (kind == "wrtc") {
      args.insert(args.end(), {"node", root + "/platform/rtc/tests/channel_peer.mjs", "wrtc"});
    } else {
      throw std::runtime_error("unknown load client " + kind + " (lean, pion, datachannel or wrtc)");
    }
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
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
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;
  ~LoadClient() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(in_);
    close(out_);
  }

  pid_t pid() const { return pid_; }

  void send(int id, json command) {
    command["id"] = id;
    std::string line = command.dump() + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(in_, p, left);
      if (n <= 0) throw std::runtime_error("write to load client failed");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // The next message for `id`; it must have `key`.
  json expect(int id, const std::string& key, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto& queue = waiting_[id];
      if (!queue.empty()) {
        json msg = std::move(queue.front());
        queue.pop_front();
        if (!msg.contains(key)) throw std::runtime_error("client sent " + msg.dump() + " while waiting for " + key);
        return msg;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) throw std::runtime_error("client sent nothing while waiting for " + key);
    }
  }

  // Offer, answer, and the client's channel open.
  void connect(rtc_test::Echo& echo, int id) {
    send(id, {{"new", json::object()}});
    auto offer = expect(id, "offer")["offer"].get<std::string>();
    auto desc = rtc_test::answer(echo.pc(), offer);
    send(id, {{"answer", desc.sdp}});
    expect(id, "open");
  }

  // User and system CPU of the whole client process so far.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
  }

 private:
  // Reads what the client wrote, queueing each whole line by its id; false on time-out or end.
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd pfd{out_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[1 << 16];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    // A result line holds every round trip of a run: look for its end only in what is new.
    std::size_t from = buffer_.size();
    buffer_.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = buffer_.find('\n', from); nl != std::string::npos; nl = buffer_.find('\n', nl + 1)) {
      auto parsed = json::parse(buffer_.begin() + static_cast<std::ptrdiff_t>(start),
                                buffer_.begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
      if (!parsed.is_discarded() && parsed.contains("id")) waiting_[parsed["id"].get<int>()].push_back(std::move(parsed));
      start = nl + 1;
    }
    buffer_.erase(0, start);
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::map<int, std::deque<json>> waiting_;
};

// The client processes of one bench, peers spread over them round robin.
class LoadClients {
 public:
  // `processes` 0: one per client core (one in all for a Go client), or 4 when unpinned.
  explicit LoadClients(int processes = 0) : kind_(client_kind()), cpus_(client_cpus()) {
    if (processes <= 0) {
      const int cores = cpu_count(cpus_);
      processes = one_process_for_all_cores(kind_) ? 1 : (cores > 0 ? cores : 4);
    }
    const auto cores = cpu_list(cpus_);
    for (int c = 0; c < processes; ++c) {
      const std::string where = one_core_each(kind_) && !cores.empty()
                                    ? std::to_string(cores[static_cast<std::size_t>(c) % cores.size()])
                                    : cpus_;
      clients_.push_back(std::make_unique<LoadClient>(kind_, where));
    }
  }
  ~LoadClients() {
    for (auto& c : clients_) {
      try {
        c->send(0, {{"quit", true}});
      } catch (const std::exception&) {
      }
    }
  }

  LoadClient& operator()(int peer) { return *clients_[static_cast<std::size_t>(peer) % clients_.size()]; }
  std::size_t size() const { return clients_.size(); }
  const std::string& kind() const { return kind_; }
  const std::string& cpus() const { return cpus_; }

  double cpu_seconds() const {
    double total = 0;
    for (auto& c : clients_) total += c->cpu_seconds();
    return total;
  }

  // "3 pion processes on cores 3-5" and the like.
  std::string describe() const {
    std::string text = std::to_string(clients_.size()) + " " + kind_ + " client process" +
                       (clients_.size() == 1 ? "" : "es");
    return text + (cpus_.empty() ? " (not pinned)" : " on cores " + cpus_);
  }

 private:
  std::string kind_, cpus_;
  std::vector<std::unique_ptr<LoadClient>> clients_;
};

}  // namespace bench
