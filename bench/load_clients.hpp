#pragma once
// The load clients of the many-peer benches: child processes that each hold many peer
// connections (or plain UDP sockets for the floor) and speak channel_peer.mjs's JSON
// lines, on cores of their own so that what a bench measures is the server, not them.
//
//   QUARVELIN_BENCH_CLIENT  lean (default): tools/lean_client, one thread a process, a core each
//                           pion: bench/pion_client, Go, one process over all its cores
//                           datachannel: bench/datachannel_client.mjs, libdatachannel in node
//                           wrtc: platform/rtc/testing/channel_peer.mjs, libwebrtc in node
//   QUARVELIN_CLIENT_CPUS   a taskset list (e.g. 3-5): the client processes run there
//
// Each client's CPU time is read from /proc, so a bench can print what a message cost
// the clients beside what it cost the server.

#include "rtc_testing/channel_echo.hpp"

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

// The command line of a load client of `kind`, pinned to `cpus` when given.
inline std::vector<std::string> client_command(const std::string& kind, const std::string& cpus) {
  std::vector<std::string> args;
  if (!cpus.empty()) args = {"taskset", "-c", cpus};
  const std::string root = rtc_test::source_root();
  if (kind == "lean") {
    args.push_back(QUARVELIN_LEAN_CLIENT);
  } else if (kind == "pion") {
    if (std::string(QUARVELIN_PION_CLIENT).empty())
      throw std::runtime_error("the pion load client is not built (no go)");
    args.push_back(QUARVELIN_PION_CLIENT);
  } else if (kind == "datachannel") {
    args.insert(args.end(), {"node", root + "/bench/datachannel_client.mjs"});
  } else if (kind == "wrtc") {
    args.insert(args.end(), {"node", root + "/platform/rtc/testing/channel_peer.mjs", "wrtc"});
  } else {
    throw std::runtime_error("unknown load client " + kind + " (lean, pion, datachannel or wrtc)");
  }
  return args;
}

class LoadClient : public rtc_test::ChannelPeer {
 public:
  LoadClient(const std::string& kind, const std::string& cpus) : ChannelPeer(client_command(kind, cpus)) {}

  // User and system CPU of the whole client process so far.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid()) + "/stat");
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
