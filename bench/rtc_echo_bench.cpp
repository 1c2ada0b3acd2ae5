// Data-channel echo on the stack against real peers on the namespace's veth, beside a
// raw UDP echo on the same address (the floor):
//   (a) one peer (libwebrtc in node, and headless Chromium), 100-byte unordered
//       messages, as fast as the window allows;
//   (b) the same through the UDP echo, from node;
//   (c) many peers at a fixed rate from the load clients of load_clients.hpp (our lean one by
//       default; QUARVELIN_BENCH_CLIENT picks another, QUARVELIN_CLIENT_CPUS pins them to
//       cores other than the bench's own): RTT, messages lost, server CPU per echoed
//       message (target <= 20 us), the clients' CPU per message, and resident memory per
//       connected peer (target <= 256 KiB).
// RTTs include the client's own stack: they are reported beside the floor, not judged.
//
//   scripts/netns-run -- build/bench/rtc_echo_bench [--rate-only] [peers=100] [rate=64] [seconds=20] [clients=0]
//   [size=100]
// clients 0: one client process per client core (one for all of them with pion).
// --rate-only runs (c) alone, for profiling; each phase of (c) is announced on stderr with
// the process id, so a profiler can attach for exactly that phase.
#include "base/descriptors.hpp"
#include "rtc_testing/channel_echo.hpp"
#include "load_clients.hpp"
#include "veth_api.hpp"
#include "loop.hpp"
#include "process_figures.hpp"

#include <usrsctp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace rtc_test;

namespace {

constexpr const char* kAddress = bench::kVethAddress;

// Sends every datagram back where it came from.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // As much queue as the stack's hundred ICE sockets have between them.
    const int queue_bytes = 16 * 1024 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &queue_bytes, sizeof queue_bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, kAddress, &address.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      tid_ = static_cast<int>(gettid());
      started_.test_and_set();
      started_.notify_all();
      char buffer[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) return;  // shut down
        sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_length);
        echoed_.fetch_add(1, std::memory_order_relaxed);
      }
    });
    started_.wait(false);
  }
  ~UdpEcho() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int thread_id() const { return tid_; }
  std::uint64_t echoed() const { return echoed_.load(); }

 private:
  std::atomic<int> tid_{0};
  std::atomic_flag started_;
  std::atomic<std::uint64_t> echoed_{0};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Figures {
  double per_second = 0, p50 = 0, p99 = 0;
  int received = 0, lost = 0;
};

Figures windowed(ChannelPeer& peer, int id, int count, int window) {
  auto r = peer.run(id, {{"run", "echo"}, {"count", count}, {"size", 100}, {"window", window}});
  return {r["perSecond"].get<double>(), r["p50"].get<double>(), r["p99"].get<double>(), r["received"].get<int>(),
          r["lost"].get<int>()};
}

// CPU seconds of each thread of this process, by thread id.
std::map<int, double> thread_cpu() {
  std::map<int, double> out;
  const double tick = double(sysconf(_SC_CLK_TCK));
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    out[std::stoi(entry.path().filename().string())] = (utime + stime) / tick;
  }
  return out;
}

// Times the process's threads went to sleep and were woken, all threads together.
long voluntary_switches() {
  long total = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

double quantile(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * double(sorted.size())))];
}

// Times the loop threads returned from waiting, all loops together.
std::uint64_t loop_wakes() {
  std::uint64_t total = 0;
  for (const auto* loop : platform::rtc::detail::Loop::all()) total += loop->wakes();
  return total;
}

struct RateFigures {
  double p50 = 0, p99 = 0, cpu = 0, wall = 0, busiest = 0, client_cpu = 0, client_wall = 0;
  long sent = 0, lost = 0, switches = 0, duplicates = 0, reordered = 0, mismatched = 0, late = 0;
  std::uint64_t wakes = 0;
  std::uint64_t echoed = 0;
  std::map<int, double> thread_cpu;  // spent during the run, by thread
};

// Every peer sends at `rate` for `seconds`; the server's CPU and the clients' are read
// around the run. The bench's main thread only hands out the runs and reads their results
// (every round trip of every peer): its CPU is not the server's.
template <class Echoed>
RateFigures at_rate(int peers, int rate, int seconds, int size, int first_id, bench::LoadClients& client,
                    Echoed echoed) {
  RateFigures f;
  const int main_thread = static_cast<int>(getpid());
  const std::uint64_t echoed_before = echoed();
  const auto threads_before = thread_cpu();
  const double cpu_before = bench::cpu_seconds();
  const double client_before = client.cpu_seconds();
  const long switches_before = voluntary_switches();
  const std::uint64_t wakes_before = loop_wakes();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < peers; ++i) {
    client(i).send(first_id + i, {{"run", "rate"}, {"ratePerSecond", rate}, {"seconds", seconds}, {"size", size}});
  }
  std::vector<double> rtts;
  for (int i = 0; i < peers; ++i) {
    json r = client(i).expect(first_id + i, "result", std::chrono::seconds(seconds + 60))["result"];
    if (i == 0) {  // the first result comes after the run
      f.client_cpu = client.cpu_seconds() - client_before;
      f.client_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    f.sent += r["sent"].get<long>();
    f.lost += r["lost"].get<long>();
    f.duplicates += r.value("duplicates", 0L);
    f.reordered += r.value("reordered", 0L);
    f.mismatched += r.value("mismatched", 0L);
    if (!r.contains("late")) f.late = -1;  // a client that does not count them
    else if (f.late >= 0) f.late += r["late"].get<long>();
    for (auto& v : r["rtts"]) rtts.push_back(v.get<double>());
  }
  f.cpu = bench::cpu_seconds() - cpu_before;
  f.switches = voluntary_switches() - switches_before;
  f.wakes = loop_wakes() - wakes_before;
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  f.echoed = echoed() - echoed_before;
  for (auto& [tid, after] : thread_cpu()) {
    auto before = threads_before.find(tid);
    f.thread_cpu[tid] = after - (before == threads_before.end() ? 0 : before->second);
    if (tid == main_thread) {
      f.cpu -= f.thread_cpu[tid];
      continue;
    }
    f.busiest = std::max(f.busiest, f.thread_cpu[tid]);
  }
  std::sort(rtts.begin(), rtts.end());
  f.p50 = quantile(rtts, 0.5);
  f.p99 = quantile(rtts, 0.99);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool rate_only = argc > 1 && std::string(argv[1]) == "--rate-only";
  if (rate_only) {
    --argc;
    ++argv;
  }
  const int peers = argc > 1 ? std::atoi(argv[1]) : 100;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 64;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  const int client_count = argc > 4 ? std::atoi(argv[4]) : 0;
  const int size = argc > 5 ? std::atoi(argv[5]) : 100;
  if (!std::getenv("QUARVELIN_ROOT")) setenv("QUARVELIN_ROOT", QUARVELIN_SOURCE_ROOT, 1);
  base::raise_descriptor_limit();  // hundreds of peers need more than a shell's 1,024

  // Only the veth address: the WebRTC pair and the UDP echo share it.
  auto api = bench::veth_api();

  // (a) and (b): one peer; a window of 1 is plain ping-pong.
  constexpr int kCount = 20000;
  const int windows[] = {1, 32};
  const char* const kinds[] = {"wrtc", "chromium"};
  Figures channel[2][2], udp[2];
  for (int k = 0; k < (rate_only ? 0 : 2); ++k) {
    ChannelPeer peer(kinds[k]);
    Echo echo(*api, false);
    peer.connect(echo, 0);
    windowed(peer, 0, 2000, 32);  // warm-up
    for (int i = 0; i < 2; ++i) channel[k][i] = windowed(peer, 0, kCount, windows[i]);
    if (k == 0) {
      UdpEcho floor;
      peer.send(1, {{"udp", {{"host", kAddress}, {"port", floor.port()}}}});
      peer.expect(1, "open");
      windowed(peer, 1, 2000, 32);
      for (int i = 0; i < 2; ++i) udp[i] = windowed(peer, 1, kCount, windows[i]);
      peer.send(1, {{"close", true}});
      peer.expect(1, "closed");
    }
    peer.send(0, {{"close", true}});
    peer.expect(0, "closed");
    echo.states().wait_for(rtc::PeerConnectionState::Closed, 10s);
    peer.send(0, {{"quit", true}});
  }

  // (c): many peers at a fixed rate, first through the stack, then through the UDP echo.
  bench::LoadClients client(client_count);
  const std::size_t rss_before = resident_kib();
  std::vector<std::unique_ptr<Echo>> echoes;
  for (int i = 0; i < peers; ++i) {
    echoes.push_back(std::make_unique<Echo>(*api, false));
    client(i).connect(*echoes.back(), 100 + i);
  }
  std::this_thread::sleep_for(1s);  // let buffers settle before reading memory
  const std::size_t rss_connected = resident_kib();
  std::size_t loops_in_use = 0;
  for (const auto* loop : platform::rtc::detail::Loop::all()) loops_in_use += loop->placed() > 0;
  auto echoed = [&] {
    std::uint64_t n = 0;
    for (auto& e : echoes) n += e->echoed();
    return n;
  };
  sctpstat sctp_before{};
  usrsctp_get_stat(&sctp_before);
  std::fprintf(stderr, "(c) data channels: %d s from now, process %d\n", seconds, int(getpid()));
  RateFigures stack = at_rate(peers, rate, seconds, size, 100, client, echoed);
  sctpstat sctp_after{};
  usrsctp_get_stat(&sctp_after);
  for (int i = 0; i < peers; ++i) {
    client(i).send(100 + i, {{"close", true}});
    client(i).expect(100 + i, "closed");
  }
  for (auto& e : echoes) e->states().wait_for(rtc::PeerConnectionState::Closed, 10s);

  RateFigures raw;
  {
    UdpEcho floor;
    for (int i = 0; i < peers; ++i) {
      client(i).send(1000 + i, {{"udp", {{"host", kAddress}, {"port", floor.port()}}}});
      client(i).expect(1000 + i, "open");
    }
    std::fprintf(stderr, "(c) raw UDP echo: %d s from now, process %d\n", seconds, int(getpid()));
    raw = at_rate(peers, rate, seconds, size, 1000, client, [&] { return floor.echoed(); });
    // The UDP echo is one thread: its own CPU, not the process's.
    raw.cpu = raw.thread_cpu.count(floor.thread_id()) ? raw.thread_cpu[floor.thread_id()] : 0;
    for (int i = 0; i < peers; ++i) {
      client(i).send(1000 + i, {{"close", true}});
      client(i).expect(1000 + i, "closed");
    }
  }

  if (!rate_only) {
    std::printf("\n100-byte unordered messages to the stack's echo on %s, %d per row\n", kAddress, kCount);
    std::printf("%-40s %14s %12s %12s %8s\n", "", "round trips/s", "p50 RTT ms", "p99 RTT ms", "lost");
    auto row = [](const std::string& name, const Figures& f) {
      std::printf("%-40s %14.0f %12.3f %12.3f %8d\n", name.c_str(), f.per_second, f.p50, f.p99, f.lost);
    };
    for (int i = 0; i < 2; ++i) {
      const std::string w = ", window " + std::to_string(windows[i]);
      row("(a) data channel, libwebrtc (node)" + w, channel[0][i]);
      row("(a) data channel, Chromium" + w, channel[1][i]);
      row("(b) raw UDP echo, node" + w, udp[i]);
    }
  }
  const double rss_per_peer = double(rss_connected - rss_before) / peers;
  std::printf("\n(c) %d peers from %s x %d messages/s of %d bytes for %d s\n", peers, client.describe().c_str(), rate,
              size, seconds);
  std::printf("%-40s %12s %12s %10s %10s %14s %14s\n", "", "p50 RTT ms", "p99 RTT ms", "sent", "lost", "CPU us/echo",
              "client us/msg");
  auto rate_row = [](const char* name, const RateFigures& f) {
    std::printf("%-40s %12.3f %12.3f %10ld %10ld %14.1f %14.1f\n", name, f.p50, f.p99, f.sent, f.lost,
                f.echoed ? f.cpu / double(f.echoed) * 1e6 : 0.0, f.sent ? f.client_cpu / double(f.sent) * 1e6 : 0.0);
  };
  rate_row("(c) data channels, server process", stack);
  rate_row("(c) raw UDP echo thread (the floor)", raw);
  const int client_cores = bench::cpu_count(client.cpus());
  for (const auto* f : {&stack, &raw}) {
    const std::string late = f->late < 0 ? "not counted" : std::to_string(f->late);
    std::printf(
        "    %s: %ld duplicated, %ld reordered, %ld malformed; sent over 1 ms late: %s; clients busy %.0f%% of %s\n",
        f == &stack ? "data channels" : "raw UDP", f->duplicates, f->reordered, f->mismatched, late.c_str(),
        f->client_wall > 0 ? f->client_cpu / f->client_wall / (client_cores ? client_cores : 1) * 100 : 0.0,
        client_cores ? (std::to_string(client_cores) + " client cores").c_str() : "one core (not pinned)");
  }
  std::printf("    targets: 0 lost, <= 20 us of server CPU per echoed message; load average now %.1f\n",
              bench::load_average());
  int working = 0;
  for (auto& [tid, spent] : stack.thread_cpu) working += spent / stack.wall > 0.05;
  std::printf(
      "    busiest server thread: %.0f%% of one core over %.1f s; %d threads above 5%%; %zu of %zu loops in use\n",
      stack.busiest / stack.wall * 100, stack.wall, working, loops_in_use, platform::rtc::detail::Loop::all().size());
  if (raw.cpu > 0 && raw.echoed > 0 && stack.echoed > 0) {
    std::printf("    server CPU per echo against the floor: %.2f x (mark 2.5 x)\n",
                (stack.cpu / double(stack.echoed)) / (raw.cpu / double(raw.echoed)));
  }
  std::printf("    server threads put to sleep and woken per echo: %.2f; loop wake-ups per echo: %.2f\n",
              double(stack.switches) / double(stack.echoed ? stack.echoed : 1),
              double(stack.wakes) / double(stack.echoed ? stack.echoed : 1));
  std::printf("    marks: 0 lost; p50 <= 1 ms and p99 <= 5 ms with many peers, p99 <= 2 ms for one peer at 2,000/s\n");
  const double echoes_counted = double(stack.echoed ? stack.echoed : 1);
  // usrsctp counts no output packets in AF_CONN mode; received ones show the peers' SACKs.
  std::printf("    SCTP packets received per echoed message: %.2f\n",
              double(sctp_after.sctps_recvpackets - sctp_before.sctps_recvpackets) / echoes_counted);
  std::printf("    resident memory %zu KiB before, %zu KiB with %d peers: %.0f KiB per peer (target <= 256 KiB)\n",
              rss_before, rss_connected, peers, rss_per_peer);
  return 0;
}
