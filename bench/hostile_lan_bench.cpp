// What one hostile device on the LAN can do to everyone else, and what the protections
// against it cost honest crowds (load, room), against a running server process (the tree's
// quarvelin-headless, or another build's given on the command line):
//
//   stun:   binding requests of one legitimate client, each sent when the one before was
//           answered (or after 500 ms), for 4 s: unflooded, then while another socket sends
//           100 oversized (1,501-byte) datagrams a second. Answers and median latency.
//   http:   N hostile addresses (N = 1, 4, 16; 127.0.1.x, loopback takes the whole /8), each
//           keeping up to 700 connections open (more than any cap allows one address) that
//           trickle a request head a byte a second, reconnecting whatever is closed. Meanwhile
//           a fresh address asks GET /health 10 times and posts 3 offers: how many are answered.
//   forged: the STUN responder's CPU per datagram under oversized datagrams, 20,000 a second,
//           from one address and from 10,000 forged ones (127.1.x.y) in 250 ms blocks that
//           take turns, 5 s of each a round, three rounds on one server: the server's CPU (its
//           process CPU-time clock, to the nanosecond) less an idle server's, per datagram its
//           socket read (the namespace's Udp InDatagrams), each round's and the medians, the
//           ratio of the medians and each round's, and each round's log lines a second.
//   churn:  a healthy tester (a lean_client peer echoing 50 messages a second) alone for 10 s,
//           then for 20 s beside N addresses (N = 1, 20) that each keep 10 peer connections
//           opening and closing as fast as the server lets them (a refused offer is tried
//           again 100 ms later): the tester's echo p99, the connections made, the server's log
//           lines a second over the 20 s and over their last 10 s, and its resident memory
//           idle, 10 s after the churn (the tester still connected) and 10 s after the last
//           peer left. A fresh server for each N.
//   load:   a server allowing 1,000 connections to one address; that address opens 100 testers
//           at once (one lean_client, offers posted 16 at a time), three rounds: how many
//           connect, what the others are answered, and the echoes lost in 2 s on the open ones.
//   room:   N devices (N = 30, a class; 100, a hall), each its own address (127.0.3.x) and
//           peer connection, all starting within a second, each echoing for 3 s and closing:
//           the echoes lost, and for how many of them the server's log has the "created",
//           "connected" and "Cleaned up" lines as they are, how many the stale sweep removed
//           (their close unheard), the summaries ("(... N more times") and dropped lines it
//           wrote instead, and when the last summary came after the last close and after the
//           last other line. A fresh server for each N.
//   offers: bad offers over one keep-alive connection for 5 s (truncated JSON, no media
//           section, an answer, not JSON, 70 kB, a wrong Content-Type): answers by status and
//           the log lines a second.
//   stalls: a POST whose body arrives a byte a second, and one with "Expect: 100-continue"
//           and no body: what each gets, and when.
//
// The hostile devices' own work (their peers, their requests) runs on the last CPU the bench
// may use, as it would on devices of their own; the server and the healthy tester share the
// others. Run inside scripts/netns-run (the server binds 0.0.0.0 and its peer connections
// gather candidates), pinned as the figures are compared:
//   scripts/netns-run taskset -c 4-7 build/bench/hostile_lan_bench [server binary]
//       [stun|http|forged|churn|load|room|offers|stalls|all]

#include "rtc_testing/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kHttpPort = 4700;
constexpr std::uint16_t kStunPort = 3478;

// The other devices' own work (their peers' set-up, their requests) is done on the last CPU
// the bench may use, as another device's would be on that device; the server and the healthy
// tester get the rest. With fewer than three CPUs all share them.
cpu_set_t server_cpus, device_cpus;

std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    out += (out.empty() ? "" : ",") + std::to_string(c) + (last > c ? "-" + std::to_string(last) : "");
    c = last;
  }
  return out;
}

void split_cpus() {
  cpu_set_t all;
  CPU_ZERO(&all);
  ::sched_getaffinity(0, sizeof all, &all);
  server_cpus = device_cpus = all;
  if (CPU_COUNT(&all) < 3) return;
  int last = CPU_SETSIZE - 1;
  while (!CPU_ISSET(last, &all)) --last;
  CPU_CLR(last, &server_cpus);
  CPU_ZERO(&device_cpus);
  CPU_SET(last, &device_cpus);
}

// The calling thread, and the processes it starts from now on, run on `set`.
void run_on(const cpu_set_t& set) { ::sched_setaffinity(0, sizeof set, &set); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The server under test, with a configuration directory of its own, logging at its default
// level into a file the bench counts lines in.
class Server {
 public:
  // `settings`: more of its environment ("MAX_CONNECTIONS=1000").
  explicit Server(const std::string& binary, std::vector<std::string> settings = {}) {
    dir_ = std::filesystem::temp_directory_path() / ("hostile-lan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "server.log").string();
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir_.string(), "STUN_PORT=" + std::to_string(kStunPort),
                                    "PATH=/usr/bin:/bin", "NO_COLOR=1"};
    env.insert(env.end(), settings.begin(), settings.end());
    pid_ = rtc_test::spawn_logged({binary, "--port", std::to_string(kHttpPort)}, env, log_);
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool started() const { return pid_ > 0; }

  // Lines written to the log so far.
  std::size_t log_lines() const {
    std::ifstream in(log_, std::ios::binary);
    std::size_t n = 0;
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) n += std::count(buf, buf + in.gcount(), '\n');
    return n;
  }
  // The log's lines from the `from`th on (0: the first).
  std::vector<std::string> log_tail(std::size_t from) const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    std::string line;
    for (std::size_t i = 0; std::getline(in, line); ++i)
      if (i >= from) out.push_back(line);
    return out;
  }
  // Resident memory, in MB.
  double rss_mb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
  }
  // CPU time used so far by all its threads, those that have ended too, in ms: its process
  // CPU-time clock, read to the nanosecond (/proc/<pid>/stat counts 10 ms ticks; the threads'
  // schedstat lose a thread's time once it ends). 0 when it cannot be read.
  double cpu_ms() const {
    clockid_t clock;
    timespec t{};
    if (::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
    return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string log_;
};

// Asks GET /health until it is answered; false after 10 s.
bool wait_until_up();

// ---- STUN ----

std::vector<std::uint8_t> binding_request(std::uint32_t n) {
  std::vector<std::uint8_t> d(20, 0);
  d[1] = 0x01;
  d[4] = 0x21, d[5] = 0x12, d[6] = 0xA4, d[7] = 0x42;
  std::memcpy(d.data() + 8, &n, sizeof n);
  return d;
}

struct StunFigures {
  int answers = 0;
  double median_ms = 0;
};

StunFigures legitimate_client(Clock::duration length) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto server = address("10.201.0.1", kStunPort);
  StunFigures f;
  std::vector<double> latencies;
  const auto end = Clock::now() + length;
  for (std::uint32_t n = 1; Clock::now() < end; ++n) {
    auto req = binding_request(n);
    const auto sent = Clock::now();
    ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const auto left = 500ms - (Clock::now() - sent);
      if (left <= 0ms ||
          ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count())) <= 0)
        break;
      std::uint8_t buf[64];
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got >= 20 && std::memcmp(buf + 8, req.data() + 8, 12) == 0) {
        ++f.answers;
        latencies.push_back(ms(Clock::now() - sent));
        break;
      }
    }
  }
  ::close(fd);
  f.median_ms = median(latencies);
  return f;
}

int run_stun() {
  const auto length = 4s;
  // Up and answering first.
  if (legitimate_client(1s).answers == 0) {
    std::fprintf(stderr, "the STUN responder does not answer\n");
    return 1;
  }
  const auto quiet = legitimate_client(length);

  std::atomic<bool> flooding{true};
  std::atomic<int> flood_sent{0};
  std::thread flood([&] {
    run_on(device_cpus);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const auto server = address("10.201.0.1", kStunPort);
    std::vector<std::uint8_t> big = binding_request(0);
    big.resize(1501, 0);
    auto next = Clock::now();
    while (flooding) {
      ::sendto(fd, big.data(), big.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
      ++flood_sent;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  });
  const auto flooded = legitimate_client(length);
  flooding = false;
  flood.join();

  std::printf("STUN, one legitimate client for %lld s (requests one at a time)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(length).count()));
  std::printf("  %-44s %10s %12s\n", "", "answers", "median ms");
  std::printf("  %-44s %10d %12.3f\n", "unflooded", quiet.answers, quiet.median_ms);
  std::printf("  %-44s %10d %12.3f\n", "100 oversized datagrams a second from another", flooded.answers,
              flooded.median_ms);
  std::printf("  flooded / unflooded answers: %.1f %%  (%d oversized datagrams sent)\n",
              quiet.answers ? 100.0 * flooded.answers / quiet.answers : 0.0, flood_sent.load());
  return 0;
}

// ---- STUN under forged sources ----

// The namespace's UDP counters (/proc/net/snmp), by name.
std::map<std::string, long long> udp_counters() {
  std::ifstream in("/proc/net/snmp");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Udp: ", 0) == 0) lines.push_back(line.substr(5));
  std::map<std::string, long long> counters;
  if (lines.size() < 2) return counters;
  std::istringstream names(lines[0]), values(lines[1]);
  std::string name;
  long long value;
  while (names >> name && values >> value) counters[name] = value;
  return counters;
}

// Oversized datagrams to the STUN port, `rate` a second (a millisecond's worth at a time)
// for `length`, their sources taken in turn from `sources` loopback addresses (127.1.0.1
// on): IP_PKTINFO sets each one's source, so one socket sends from all of them. The number
// sent, or -1 when the kernel takes none.
long forge(int sources, int rate, Clock::duration length) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto server = address("127.0.0.1", kStunPort);
  std::vector<std::uint8_t> big = binding_request(0);
  big.resize(1501, 0);
  struct Datagram {
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  };
  const int batch = std::max(1, rate / 1000);
  std::vector<Datagram> datagrams(static_cast<std::size_t>(batch));
  std::vector<mmsghdr> msgs(static_cast<std::size_t>(batch));
  long sent = 0;
  int error = 0;
  std::uint32_t next_source = 0;
  auto next = Clock::now();
  const auto end = next + length;
  while (Clock::now() < end) {
    for (std::size_t k = 0; k < msgs.size(); ++k) {
      auto& d = datagrams[k];
      d.iov = {big.data(), big.size()};
      msghdr& m = msgs[k].msg_hdr;
      m = {};
      m.msg_name = &server;
      m.msg_namelen = sizeof server;
      m.msg_iov = &d.iov;
      m.msg_iovlen = 1;
      m.msg_control = d.control;
      m.msg_controllen = sizeof d.control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      const std::uint32_t i = next_source++ % static_cast<std::uint32_t>(sources);
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(127u << 24 | 1u << 16 | (i / 250) << 8 | (i % 250 + 1));
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
    if (n > 0) sent += n;
    else if (n < 0) error = errno;
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
  ::close(fd);
  if (sent == 0) {
    std::fprintf(stderr, "no forged datagram sent: %s\n", std::strerror(error));
    return -1;
  }
  return sent;
}

struct FloodFigures {
  long sent = 0;
  long long read = 0, dropped = 0;
  double cpu_ms = 0, idle_ms = 0;
  double us_per_datagram() const { return read > 0 ? 1000.0 * (cpu_ms - idle_ms) / static_cast<double>(read) : 0; }
};

int run_forged(const std::string& binary) {
  constexpr int kRate = 20000;
  constexpr int kRounds = 3;
  // Each round floods for 5 s from one address and 5 s from the forged ones, in blocks of
  // 250 ms that take turns. The machine's other load moves a datagram's cost by a tenth and
  // more from second to second (the responder's datagrams wake the runtime's threads in
  // turn), and 5 s rounds of each after the other, on fresh servers, gave ratios from 0.72
  // to 1.29; blocks that take turns meet the same moments: 0.99 to 1.11 round by round, and
  // ratios of the medians from 1.02 to 1.11 over eight runs, one beside busy loops.
  constexpr auto kBlock = 250ms;
  constexpr int kBlocks = 20;
  // The last datagrams of a block are read a moment after it ends: its window takes that in.
  constexpr auto kDrain = 20ms;
  constexpr int kSources[] = {1, 10000};
  const auto window_seconds = std::chrono::duration<double>(kBlock + kDrain).count();
  std::printf(
      "STUN responder under oversized (1,501-byte) datagrams, %d a second: %d rounds, each %lld s from one address "
      "and %lld s from 10,000 forged ones in %lld ms blocks taking turns (one server)\n",
      kRate, kRounds, static_cast<long long>(kBlocks * kBlock / 1s), static_cast<long long>(kBlocks * kBlock / 1s),
      static_cast<long long>(kBlock.count()));
  // One server throughout: the cases meet the same machine from block to block. Its table of
  // sources holds 4,096 addresses and the forged ones cycle through 10,000, so each of their
  // datagrams takes the place of the address seen longest ago in every round alike.
  Server server(binary);
  if (!server.started() || !wait_until_up()) return 1;
  if (legitimate_client(1s).answers == 0) {
    std::fprintf(stderr, "the STUN responder does not answer\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const double idle_from = server.cpu_ms();
  std::this_thread::sleep_for(1s);
  const double idle_per_window = (server.cpu_ms() - idle_from) * window_seconds;

  std::printf("  %-34s %8s %8s %13s %9s %9s %12s\n", "round, sources", "sent", "read", "rcvbuf drops", "CPU ms",
              "idle ms", "us/datagram");
  auto name = [](int sources) {
    return sources == 1 ? std::string("one address") : std::to_string(sources) + " forged addresses";
  };
  auto print = [](const std::string& what, const FloodFigures& f) {
    std::printf("  %-34s %8ld %8lld %13lld %9.1f %9.1f %12.3f\n", what.c_str(), f.sent, f.read, f.dropped, f.cpu_ms,
                f.idle_ms, f.us_per_datagram());
    std::fflush(stdout);
  };
  std::map<int, std::vector<FloodFigures>> rounds;
  // The lines cannot be told apart by case (a summary a second speaks for both): a round's own.
  std::string lines_per_second;
  for (int round = 1; round <= kRounds; ++round) {
    std::map<int, FloodFigures> figures;
    const std::size_t lines_before = server.log_lines();
    const auto round_start = Clock::now();
    for (int block = 0; block < kBlocks; ++block) {
      for (int sources : kSources) {
        auto& f = figures[sources];
        const auto udp_before = udp_counters();
        const double cpu_before = server.cpu_ms();
        const auto start = Clock::now();
        long sent = -1;
        std::thread sender([&] {
          run_on(device_cpus);
          sent = forge(sources, kRate, kBlock);
        });
        sender.join();
        if (sent < 0) return 1;
        std::this_thread::sleep_until(start + kBlock + kDrain);
        f.cpu_ms += server.cpu_ms() - cpu_before;
        auto udp_after = udp_counters();
        f.sent += sent;
        f.read += udp_after["InDatagrams"] - udp_before.at("InDatagrams");
        f.dropped += udp_after["RcvbufErrors"] - udp_before.at("RcvbufErrors");
        f.idle_ms += idle_per_window;
      }
    }
    char text[32];
    std::snprintf(text, sizeof text, "%s%.1f", round > 1 ? ", " : "",
                  static_cast<double>(server.log_lines() - lines_before) /
                      std::chrono::duration<double>(Clock::now() - round_start).count());
    lines_per_second += text;
    for (int sources : kSources) {
      print(std::to_string(round) + ", " + name(sources), figures[sources]);
      rounds[sources].push_back(figures[sources]);
    }
  }
  // Each column's median over the rounds.
  std::map<int, double> us;
  for (int sources : kSources) {
    auto column = [&](auto figure) {
      std::vector<double> v;
      for (const auto& f : rounds[sources]) v.push_back(static_cast<double>(figure(f)));
      return median(v);
    };
    us[sources] = column([](const FloodFigures& f) { return f.us_per_datagram(); });
    std::printf(
        "  %-34s %8.0f %8.0f %13.0f %9.1f %9.1f %12.3f\n", ("median, " + name(sources)).c_str(),
        column([](const FloodFigures& f) { return f.sent; }), column([](const FloodFigures& f) { return f.read; }),
        column([](const FloodFigures& f) { return f.dropped; }), column([](const FloodFigures& f) { return f.cpu_ms; }),
        column([](const FloodFigures& f) { return f.idle_ms; }), us[sources]);
  }
  std::string by_round;
  std::vector<double> ratios;
  for (std::size_t round = 0; round < kRounds; ++round) {
    const double one = rounds[1][round].us_per_datagram();
    ratios.push_back(one > 0 ? rounds[10000][round].us_per_datagram() / one : 0.0);
    char text[16];
    std::snprintf(text, sizeof text, " %.2f", ratios.back());
    by_round += text;
  }
  std::printf("  log lines a second, both cases together, round by round: %s\n", lines_per_second.c_str());
  std::printf(
      "  forged / one address: %.2fx, the ratio of the medians; round by round%s, their median %.2fx  (us/datagram: "
      "the server's CPU, from its process CPU-time clock, less the idle server's, per datagram it read; read and "
      "drops from the namespace's Udp InDatagrams and RcvbufErrors)\n",
      us[1] > 0 ? us[10000] / us[1] : 0.0, by_round.c_str(), median(ratios));
  return 0;
}

// ---- HTTP ----

// One HTTP exchange on a fresh connection from `from`; the status, or 0 when no answer
// came within `timeout` (refused, reset, closed).
int exchange(const char* from, const std::string& request, Clock::duration timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto local = address(from, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  timeval tv{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const auto server = address("127.0.0.1", kHttpPort);
  int status = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    if (n > 12) {
      buf[n] = 0;
      status = std::atoi(buf + 9);
    }
  }
  ::close(fd);
  return status;
}

std::string offer_request() {
  const std::string sdp =
      "v=0\\r\\no=- 4611731400430051336 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\na=group:BUNDLE 0\\r\\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\\r\\nc=IN IP4 0.0.0.0\\r\\n"
      "a=ice-ufrag:Xk3d\\r\\na=ice-pwd:q8bS0rOjd7wPgd1fM2yVZ4Qc\\r\\n"
      "a=fingerprint:sha-256 01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:"
      "01:23:45:67:89:AB:CD:EF\\r\\na=setup:actpass\\r\\na=mid:0\\r\\na=sctp-port:5000\\r\\n"
      "a=max-message-size:262144\\r\\n";
  const std::string body = "{\"sdp\":{\"type\":\"offer\",\"sdp\":\"" + sdp + "\"}}";
  return "POST /webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// The hostile addresses' connections, driven from one thread.
class Crowd {
 public:
  Crowd(int addresses, int per_address) : per_address_(per_address) {
    for (int i = 0; i < addresses; ++i) ips_.push_back("127.0.1." + std::to_string(i + 1));
    thread_ = std::thread([this] {
      run_on(device_cpus);
      run();
    });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
  }
  int held() const { return held_; }
  long reconnects() const { return reconnects_; }

 private:
  struct Conn {
    int fd;
    std::size_t address;
    std::size_t sent;
  };
  const std::string head_ = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: " + std::string(100000, 'a');

  void open(std::size_t address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    auto local = address_of(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    const auto server = ::address("127.0.0.1", kHttpPort);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    conns_.push_back({fd, address, 0});
    ++reconnects_;
  }
  sockaddr_in address_of(std::size_t i) const { return ::address(ips_[i].c_str(), 0); }

  void run() {
    auto next_trickle = Clock::now();
    while (!stop_) {
      // Top every address up to its share, a few dozen at a time.
      std::vector<int> count(ips_.size(), 0);
      for (const auto& c : conns_) ++count[c.address];
      for (std::size_t a = 0; a < ips_.size(); ++a)
        for (int k = count[a]; k < per_address_ && k < count[a] + 50; ++k) open(a);
      const bool trickle = Clock::now() >= next_trickle;
      if (trickle) next_trickle += 1s;
      std::vector<pollfd> fds;
      for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      std::vector<Conn> kept;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        auto& c = conns_[i];
        bool closed = false;
        if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
          char buf[512];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          closed = n == 0 || (n < 0 && errno != EAGAIN) || n > 0;  // an answer (a 503) ends it too
        }
        if (!closed && trickle && c.sent < head_.size()) {
          const ssize_t n = ::send(c.fd, head_.data() + c.sent, 1, MSG_NOSIGNAL);
          if (n == 1) ++c.sent;
          else if (errno != EAGAIN && errno != ENOTCONN) closed = true;
        }
        if (closed) {
          ::close(c.fd);
        } else {
          kept.push_back(c);
        }
      }
      conns_ = std::move(kept);
      held_ = static_cast<int>(conns_.size());
    }
    for (auto& c : conns_) ::close(c.fd);
  }

  int per_address_;
  std::vector<std::string> ips_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0};
  std::atomic<long> reconnects_{0};
  std::thread thread_;
};

int run_http() {
  // The server must answer before the crowd arrives.
  if (!wait_until_up()) return 1;
  const std::string offer = offer_request();
  std::printf(
      "HTTP, a fresh address (127.0.0.200) under N hostile addresses each holding up to 700 trickling "
      "connections\n");
  std::printf("  %4s %14s %12s %12s %14s %12s %14s\n", "N", "open (client)", "reconnects", "health ok", "health p50 ms",
              "offers ok", "offer p50 ms");
  for (int n : {1, 4, 16}) {
    Crowd crowd(n, 700);
    std::this_thread::sleep_for(6s);  // the crowd fills what it can and the first deadlines pass
    int health_ok = 0, offers_ok = 0;
    std::vector<double> health_ms, offer_ms;
    for (int i = 0; i < 10; ++i) {
      const auto start = Clock::now();
      if (exchange("127.0.0.200", kHealth, 5s) == 200) {
        ++health_ok;
        health_ms.push_back(ms(Clock::now() - start));
      }
    }
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      if (exchange("127.0.0.200", offer, 10s) == 200) {
        ++offers_ok;
        offer_ms.push_back(ms(Clock::now() - start));
      }
    }
    std::printf("  %4d %14d %12ld %9d/10 %14.1f %10d/3 %14.1f\n", n, crowd.held(), crowd.reconnects(), health_ok,
                median(health_ms), offers_ok, median(offer_ms));
    std::fflush(stdout);
  }
  return 0;
}

bool wait_until_up() {
  for (int i = 0; i < 100; ++i) {
    if (exchange("127.0.0.1", kHealth, 2s) == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  std::fprintf(stderr, "the server does not answer /health\n");
  return false;
}

// ---- HTTP client for the scenarios below ----

// One connection from `from`, answers read whole (Content-Length).
class HttpConnection {
 public:
  explicit HttpConnection(const char* from, Clock::duration timeout = 10s) : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    auto local = address(from, 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto server = address("127.0.0.1", kHttpPort);
    ok_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
  }
  ~HttpConnection() { ::close(fd_); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool send(std::string_view bytes) {
    while (ok_ && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) ok_ = false;
      else bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_;
  }

  struct Answer {
    int status = 0;  // 0: the connection closed (or the time ran out) first
    std::string body;
  };
  // The next answer; an interim one (1xx) too.
  Answer receive() {
    Answer a;
    const auto deadline = Clock::now() + timeout_;
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return a;
    }
    const std::string head = buffer_.substr(0, head_end);
    a.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    std::size_t length = 0;
    for (auto at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      if (strncasecmp(head.c_str() + at + 2, "content-length:", 15) == 0)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    buffer_.erase(0, head_end + 4);
    while (buffer_.size() < length) {
      if (!fill(deadline)) return Answer{};
    }
    a.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return a;
  }
  Answer request(const std::string& bytes) {
    if (!send(bytes)) return {};
    return receive();
  }
  int fd() const { return fd_; }

 private:
  bool fill(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  Clock::duration timeout_;
  std::string buffer_;
};

// A JSON string's content for `text` (quotes, backslashes and line ends escaped).
std::string json_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string post(std::string_view body, bool keep_alive = false, std::string_view type = "application/json") {
  return "POST /webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         (keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + std::string(body);
}

// The answer's SDP text out of an offer's 200 body, or nothing.
std::optional<std::string> answer_sdp(const std::string& body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("sdp")) return std::nullopt;
  return parsed["sdp"]["sdp"].get<std::string>();
}

// ---- Churn ----

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One lean_client process with its peers, driven from one thread; its socket bound to
// `address` (by default the namespace's LAN address).
class LeanPeers {
 public:
  explicit LeanPeers(const std::string& address = {})
      : process_(address.empty() ? std::vector<std::string>{QUARVELIN_LEAN_CLIENT}
                                 : std::vector<std::string>{QUARVELIN_LEAN_CLIENT, address}) {}
  ~LeanPeers() {
    try {
      process_.send({{"quit", true}});
    } catch (const std::exception&) {
    }
  }
  void send(int id, nlohmann::json command) {
    command["id"] = id;
    process_.send(command);
  }
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout) { return process_.next("id", timeout); }
  // The next message of `id` with `key`, others dropped; nothing within the time.
  std::optional<nlohmann::json> expect(int id, const std::string& key, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    while (auto msg = next(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()))) {
      if ((*msg)["id"] == id && msg->contains(key)) return msg;
    }
    return std::nullopt;
  }

 private:
  rtc_test::JsonLineProcess process_;
};

std::string offer_body(const std::string& sdp) { return R"({"sdp":{"type":"offer","sdp":")" + json_text(sdp) + "\"}}"; }

struct Opened {
  int status = 0;       // of the post; 200 once the channel opened, -1 when it did not
  std::string pc_id;    // the server's connection id, when answered
  std::string refusal;  // the body of any other answer
};

// Offer, answer and open for peer `id`, its offer posted from `from`.
Opened offer_and_open(LeanPeers& peers, int id, const char* from) {
  Opened o;
  peers.send(id, {{"new", nlohmann::json::object()}});
  auto offer = peers.expect(id, "offer");
  if (!offer) return o;
  HttpConnection http(from);
  auto answer = http.request(post(offer_body((*offer)["offer"].get<std::string>())));
  o.status = answer.status;
  if (answer.status != 200) {
    o.refusal = answer.body;
    return o;
  }
  auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  auto sdp = answer_sdp(answer.body);
  if (!sdp) {
    o.status = -1;
    return o;
  }
  o.pc_id = parsed.value("pc_id", "");
  peers.send(id, {{"answer", *sdp}});
  if (!peers.expect(id, "open")) o.status = -1;
  return o;
}

// The same, the status alone.
int connect(LeanPeers& peers, int id, const char* from) { return offer_and_open(peers, id, from).status; }

// The first message with `key` (or an error) of each peer in `ids`, until each has one or
// `timeout` has passed.
std::map<int, nlohmann::json> collect(LeanPeers& peers, const std::set<int>& ids, const std::string& key,
                                      std::chrono::milliseconds timeout) {
  std::map<int, nlohmann::json> got;
  const auto deadline = Clock::now() + timeout;
  while (got.size() < ids.size()) {
    auto msg = peers.next(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!msg) break;
    const int id = (*msg)["id"];
    if (ids.count(id) && !got.count(id) && (msg->contains(key) || msg->contains("error"))) got[id] = std::move(*msg);
  }
  return got;
}

// One address that keeps 10 peer connections opening and closing until stopped.
class Churner {
 public:
  explicit Churner(std::string ip) : ip_(std::move(ip)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Churner() {
    stop_ = true;
    thread_.join();
  }
  long opened() const { return opened_; }
  std::map<int, long> refusals() {
    std::lock_guard lock(mutex_);
    return refusals_;
  }

 private:
  static constexpr int kSlots = 10;
  struct Slot {
    Clock::time_point since;
    bool answered = false;
    Clock::time_point retry_at{};
  };

  void run() {
    run_on(device_cpus);
    LeanPeers peers;
    std::map<int, Slot> slots;
    int next_id = 1;
    std::map<int, std::string> waiting;  // offers refused, to post again later
    while (!stop_) {
      while (static_cast<int>(slots.size()) < kSlots) {
        const int id = next_id++;
        slots[id] = Slot{Clock::now()};
        peers.send(id, {{"new", nlohmann::json::object()}});
      }
      const auto now = Clock::now();
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (slots[it->first].retry_at <= now) {
          post_offer(peers, slots, it->first, it->second, waiting);
          it = waiting.begin();  // post_offer may have changed the map
          if (Clock::now() - now > 50ms) break;
        } else {
          ++it;
        }
      }
      auto msg = peers.next(10ms);
      if (msg) {
        const int id = (*msg)["id"];
        if (msg->contains("offer")) {
          post_offer(peers, slots, id, (*msg)["offer"].get<std::string>(), waiting);
        } else if (msg->contains("open")) {
          ++opened_;
          peers.send(id, {{"close", true}});
        } else if (msg->contains("closed") || msg->contains("error")) {
          slots.erase(id);
          waiting.erase(id);
        }
      }
      // A connection that never opens is given up.
      for (auto& [id, slot] : slots) {
        if (slot.answered && Clock::now() - slot.since > 10s) {
          slot.answered = false;
          peers.send(id, {{"close", true}});
        }
      }
    }
    for (auto& [id, slot] : slots) peers.send(id, {{"close", true}});
    for (std::size_t closed = 0; closed < slots.size();) {
      auto msg = peers.next(2s);
      if (!msg) break;
      if (msg->contains("closed")) ++closed;
    }
  }

  void post_offer(LeanPeers& peers, std::map<int, Slot>& slots, int id, const std::string& offer,
                  std::map<int, std::string>& waiting) {
    const std::string body = R"({"sdp":{"type":"offer","sdp":")" + json_text(offer) + "\"}}";
    HttpConnection http(ip_.c_str());
    auto answer = http.request(post(body));
    auto sdp = answer.status == 200 ? answer_sdp(answer.body) : std::nullopt;
    if (sdp) {
      waiting.erase(id);
      slots[id].answered = true;
      slots[id].since = Clock::now();
      peers.send(id, {{"answer", *sdp}});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++refusals_[answer.status];
    }
    waiting[id] = offer;
    slots[id].retry_at = Clock::now() + 100ms;
  }

  std::string ip_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::mutex mutex_;
  std::map<int, long> refusals_;
  std::thread thread_;
};

struct Echoes {
  double p50 = 0, p99 = 0;
  long sent = 0, lost = 0;
};

// An echo run of 50 messages a second (100 bytes) for `seconds`.
nlohmann::json echo_run(int seconds) {
  return {{"run", "rate"}, {"ratePerSecond", 50}, {"seconds", seconds}, {"size", 100}, {"timeoutMs", 2000}};
}

Echoes tester_run(LeanPeers& tester, int id, int seconds) {
  tester.send(id, echo_run(seconds));
  auto result = tester.expect(id, "result", std::chrono::seconds(seconds + 30));
  Echoes e;
  if (!result) return e;
  const auto& r = (*result)["result"];
  std::vector<double> rtts = r["rtts"].get<std::vector<double>>();
  e.p50 = percentile(rtts, 0.5);
  e.p99 = percentile(rtts, 0.99);
  e.sent = r["sent"].get<long>();
  e.lost = r["lost"].get<long>();
  return e;
}

int run_churn(const std::string& binary) {
  std::printf(
      "Churn: a tester echoing 50 messages a second (100 bytes) beside N addresses, each keeping 10 peer "
      "connections opening and closing\n");
  std::printf("  %3s %9s %9s %9s %11s %7s %-26s %9s %9s %8s %8s %8s\n", "N", "p99 alone", "p99 churn", "p50 churn",
              "lost/sent", "opened", "refused (status x count)", "lines/s", "2nd half", "RSS idle", "+10 s",
              "no peers");
  for (int n : {1, 20}) {
    Server server(binary);
    if (!server.started() || !wait_until_up()) return 1;
    std::this_thread::sleep_for(1s);
    const double idle = server.rss_mb();
    LeanPeers tester;
    if (connect(tester, 1, "127.0.0.100") != 200) {
      std::fprintf(stderr, "the tester does not connect\n");
      return 1;
    }
    const auto alone = tester_run(tester, 1, 10);
    const std::size_t lines_before = server.log_lines();
    std::vector<std::unique_ptr<Churner>> churners;
    Echoes churned;
    std::size_t lines_half = 0;
    double second_half = 10;  // s, until the tester's run reported
    {
      std::thread run([&] { churned = tester_run(tester, 1, 20); });
      const auto start = Clock::now();
      for (int i = 0; i < n; ++i) churners.push_back(std::make_unique<Churner>("127.0.2." + std::to_string(i + 1)));
      std::this_thread::sleep_until(start + 10s);
      lines_half = server.log_lines();
      std::this_thread::sleep_until(start + 20s);
      run.join();
      second_half = std::chrono::duration<double>(Clock::now() - (start + 10s)).count();
    }
    const std::size_t lines_end = server.log_lines();
    const std::size_t lines_churn = lines_end - lines_before;
    long opened = 0;
    std::map<int, long> refused;
    for (auto& c : churners) {
      opened += c->opened();
      for (auto [status, count] : c->refusals()) refused[status] += count;
    }
    churners.clear();  // every churning peer closed
    std::this_thread::sleep_for(10s);
    const double after_churn = server.rss_mb();  // the tester still connected
    tester.send(1, {{"close", true}});
    tester.expect(1, "closed");
    std::this_thread::sleep_for(10s);
    const double no_peers = server.rss_mb();
    std::string refusals;
    for (auto [status, count] : refused) refusals += std::to_string(status) + " x " + std::to_string(count) + " ";
    if (refusals.empty()) refusals = "none";
    std::printf("  %3d %9.2f %9.2f %9.2f %5ld/%-5ld %7ld %-26s %9.1f %9.1f %8.0f %8.0f %8.0f\n", n, alone.p99,
                churned.p99, churned.p50, churned.lost, churned.sent, opened, refusals.c_str(), lines_churn / 20.0,
                static_cast<double>(lines_end - lines_half) / second_half, idle, after_churn, no_peers);
    std::fflush(stdout);
  }
  std::printf(
      "  (ms; lines/s: the server's log lines a second during the 20 s of churn, 2nd half: during its last 10 s; "
      "RSS in MB, +10 s with the tester still connected)\n");
  return 0;
}

// ---- Many testers from one address ----

// The peer connections the server holds (its /health); -1 without an answer.
long connections_held() {
  HttpConnection http("127.0.0.1", 2s);
  const auto a = http.request(kHealth);
  const auto parsed = nlohmann::json::parse(a.body, nullptr, false);
  if (a.status != 200 || parsed.is_discarded() || !parsed.is_object()) return -1;
  return parsed.value("total_connections", -1L);
}

// Waits (at most 20 s) until the server holds no peer connection.
void wait_until_empty() {
  const auto deadline = Clock::now() + 20s;
  while (connections_held() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
}

// Offers in flight at once from the one address: fewer than the HTTP server's 32
// connections from one address, past which it answers 503 before reading an offer.
constexpr int kOffersInFlight = 16;

struct LoadRound {
  int answered = 0, connected = 0;
  std::map<std::pair<int, std::string>, int> refused;  // by status and text
  long sent = 0, lost = 0;
};

// `testers` peers of one lean_client at `from` offer at once, as fast as kOffersInFlight
// connections post them; the ones that open echo for 2 s, then all close.
LoadRound load_round(const char* from, int testers) {
  LoadRound r;
  LeanPeers peers(from);
  std::set<int> ids;
  for (int id = 1; id <= testers; ++id) {
    ids.insert(id);
    peers.send(id, {{"new", nlohmann::json::object()}});
  }
  std::vector<std::string> bodies(static_cast<std::size_t>(testers) + 1);
  for (auto& [id, msg] : collect(peers, ids, "offer", 20s))
    if (msg.contains("offer")) bodies[static_cast<std::size_t>(id)] = offer_body(msg["offer"].get<std::string>());
  std::vector<HttpConnection::Answer> answers(bodies.size());
  {
    std::atomic<int> next{1};
    std::vector<std::thread> posting;
    for (int k = 0; k < kOffersInFlight; ++k) {
      posting.emplace_back([&] {
        for (int id; (id = next++) <= testers;) {
          const auto i = static_cast<std::size_t>(id);
          if (bodies[i].empty()) continue;
          HttpConnection http(from);
          answers[i] = http.request(post(bodies[i]));
        }
      });
    }
    for (auto& t : posting) t.join();
  }
  std::set<int> answered;
  for (int id = 1; id <= testers; ++id) {
    const auto& a = answers[static_cast<std::size_t>(id)];
    auto sdp = a.status == 200 ? answer_sdp(a.body) : std::nullopt;
    if (sdp) {
      answered.insert(id);
      peers.send(id, {{"answer", *sdp}});
    } else {
      ++r.refused[{a.status, a.body}];
    }
  }
  r.answered = static_cast<int>(answered.size());
  std::set<int> open;
  for (auto& [id, msg] : collect(peers, answered, "open", 20s))
    if (msg.contains("open")) open.insert(id);
  r.connected = static_cast<int>(open.size());
  for (int id : open) peers.send(id, echo_run(2));
  for (auto& [id, msg] : collect(peers, open, "result", 30s)) {
    if (!msg.contains("result")) continue;
    r.sent += msg["result"]["sent"].get<long>();
    r.lost += msg["result"]["lost"].get<long>();
  }
  for (int id : ids) peers.send(id, {{"close", true}});
  collect(peers, ids, "closed", 10s);
  return r;
}

int run_load(const std::string& binary) {
  constexpr int kTesters = 100;
  constexpr int kRounds = 3;
  const char* from = "127.0.4.1";
  Server server(binary, {"MAX_CONNECTIONS=1000", "MAX_CONNECTIONS_PER_IP=1000"});
  if (!server.started() || !wait_until_up()) return 1;
  std::printf(
      "Load: %d testers at once from one address (%s), MAX_CONNECTIONS=1000 and MAX_CONNECTIONS_PER_IP=1000; "
      "offers posted %d at a time, each open one echoing 50 messages a second for 2 s\n",
      kTesters, from, kOffersInFlight);
  std::printf("  %5s %10s %10s %9s %11s  %s\n", "round", "connected", "not open", "refused", "lost/sent",
              "refusals (status x count: text)");
  for (int round = 1; round <= kRounds; ++round) {
    LoadRound r;
    std::thread device([&] {
      run_on(device_cpus);
      r = load_round(from, kTesters);
    });
    device.join();
    int refused = 0;
    std::string refusals;
    for (const auto& [why, count] : r.refused) {
      refused += count;
      refusals += (refusals.empty() ? "" : "; ") + std::to_string(why.first) + " x " + std::to_string(count) + ": " +
                  (why.second.empty() ? std::string("no answer") : '"' + why.second + '"');
    }
    if (refusals.empty()) refusals = "none";
    std::printf("  %5d %6d/%-3d %10d %9d %5ld/%-5ld  %s\n", round, r.connected, kTesters, r.answered - r.connected,
                refused, r.lost, r.sent, refusals.c_str());
    std::fflush(stdout);
    // The next round starts from an empty table, the address's pace given back.
    wait_until_empty();
    std::this_thread::sleep_for(1s);
  }
  return 0;
}

// ---- A room of devices ----

struct Device {
  Opened opened;
  Echoes echoes;
  std::chrono::system_clock::time_point closed_at{};
};

// One device with a lean_client of its own at `ip`, on before `start`: at `start` it
// connects, echoes for `seconds` and closes.
void run_device(Device& d, const std::string& ip, Clock::time_point start, int seconds) {
  run_on(device_cpus);
  LeanPeers peer(ip);
  std::this_thread::sleep_until(start);
  d.opened = offer_and_open(peer, 1, ip.c_str());
  if (d.opened.status == 200) d.echoes = tester_run(peer, 1, seconds);
  peer.send(1, {{"close", true}});
  peer.expect(1, "closed", 5s);
  d.closed_at = std::chrono::system_clock::now();
}

// A log line's time, its first field ("2024-05-01T03:35:33.123456Z").
std::optional<std::chrono::system_clock::time_point> line_time(const std::string& line) {
  std::tm tm{};
  long micros = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

// A log line's message: what follows "<time> <level> <target>: ".
std::string_view line_message(std::string_view line) {
  const auto level_end = line.find(' ', line.find(' ') + 1);
  const auto target_end = level_end == std::string_view::npos ? level_end : line.find(": ", level_end);
  return target_end == std::string_view::npos ? std::string_view() : line.substr(target_end + 2);
}

// A span in seconds, to hundredths ("0.00 s", not "-0.00 s", for a few microseconds early).
std::string seconds_text(std::chrono::system_clock::duration d) {
  char out[32];
  std::snprintf(out, sizeof out, "%.2f s", std::round(std::chrono::duration<double>(d).count() * 100) / 100 + 0.0);
  return out;
}

int run_room(const std::string& binary) {
  constexpr int kSeconds = 3;
  std::printf(
      "Room: N devices, one address (127.0.3.x) and one peer connection each, all starting within a second, each "
      "echoing 50 messages a second for %d s and closing (a fresh server each)\n",
      kSeconds);
  std::printf("  %29s %s\n", "", "lines written as they are:");
  std::printf("  %4s %10s %11s %9s %10s %11s %9s %10s %8s %15s %15s\n", "N", "open", "lost/sent", "created",
              "connected", "cleaned up", "swept", "summaries", "dropped", "close->summary", "end->summary");
  for (int n : {30, 100}) {
    Server server(binary);
    if (!server.started() || !wait_until_up()) return 1;
    std::vector<Device> devices(static_cast<std::size_t>(n));
    {
      // Every device's client is up first; their offers then spread over one second.
      const auto start = Clock::now() + 2s;
      std::vector<std::thread> threads;
      for (int i = 0; i < n; ++i)
        threads.emplace_back(run_device, std::ref(devices[static_cast<std::size_t>(i)]),
                             "127.0.3." + std::to_string(i + 1), start + i * 1000ms / n, kSeconds);
      for (auto& t : threads) t.join();
    }
    // The clean-up lines and whatever counts the log still holds come after the closes: wait
    // until the server holds no connection (one it saw only disconnect closes later) and its
    // log has been still for 7 s (past its 5 s sweep and a summary's second), at most 40 s.
    const auto give_up = Clock::now() + 40s;
    auto still_since = Clock::now();
    bool settled = false;
    for (std::size_t lines = server.log_lines(); !settled && Clock::now() < give_up;) {
      std::this_thread::sleep_for(200ms);
      if (const auto now = server.log_lines(); now != lines) lines = now, still_since = Clock::now();
      settled = Clock::now() - still_since >= 7s && connections_held() == 0;
    }

    std::set<std::string, std::less<>> messages;
    int summaries = 0;
    long dropped = 0;
    std::optional<std::chrono::system_clock::time_point> last_summary, last_line;
    for (const auto& line : server.log_tail(0)) {
      const auto message = line_message(line);
      messages.emplace(message);
      if (message.find("(... ") != std::string_view::npos && message.find(" more times") != std::string_view::npos) {
        ++summaries;
        last_summary = line_time(line);
      } else {
        last_line = line_time(line);
      }
      if (message.find("log lines dropped: the output did not keep up") != std::string_view::npos)
        dropped += std::strtol(std::string(message).c_str(), nullptr, 10);
    }
    int connected = 0, created = 0, state_connected = 0, cleaned = 0, swept = 0;
    long sent = 0, lost = 0;
    std::chrono::system_clock::time_point last_close{};
    std::map<std::pair<int, std::string>, int> refused;
    for (int i = 0; i < n; ++i) {
      const auto& d = devices[static_cast<std::size_t>(i)];
      const std::string ip = "127.0.3." + std::to_string(i + 1);
      last_close = std::max(last_close, d.closed_at);
      if (d.opened.status == 200) ++connected;
      else ++refused[{d.opened.status, d.opened.refusal}];
      sent += d.echoes.sent;
      lost += d.echoes.lost;
      if (d.opened.pc_id.empty()) continue;
      const auto& id = d.opened.pc_id;
      created += static_cast<int>(messages.count("New PeerConnection created: " + id + " from IP: " + ip));
      state_connected += static_cast<int>(messages.count("Peer Connection State (" + id + "): connected"));
      cleaned += static_cast<int>(messages.count("Cleaned up PeerConnection: " + id));
      swept += static_cast<int>(messages.count("Cleaned up stale connection: " + id));
    }
    std::string after_close = "no summary", after_end = "no summary";
    if (last_summary) {
      after_close = seconds_text(*last_summary - last_close);
      if (last_line) after_end = seconds_text(*last_summary - *last_line);
    }
    std::printf("  %4d %6d/%-3d %5ld/%-5ld %5d/%-3d %6d/%-3d %7d/%-3d %5d/%-3d %10d %8ld %15s %15s\n", n, connected, n,
                lost, sent, created, n, state_connected, n, cleaned, n, swept, n, summaries, dropped,
                after_close.c_str(), after_end.c_str());
    for (const auto& [why, count] : refused) {
      const std::string what = why.first == 0    ? std::string("no answer")
                               : why.first == -1 ? std::string("answered, the channel never opened")
                                                 : std::to_string(why.first) + " \"" + why.second + '"';
      std::printf("       not open: %d x %s\n", count, what.c_str());
    }
    if (!settled) std::printf("       (connections still held, or the log still written, 40 s after the closes)\n");
    std::fflush(stdout);
  }
  std::printf(
      "  (open: the devices whose channel opened; created, connected, cleaned up: those whose \"New PeerConnection "
      "created\", \"Peer Connection State (id): connected\" and \"Cleaned up PeerConnection\" lines were written "
      "as they are; swept: those the stale sweep removed (\"Cleaned up stale connection\"), whose close the server "
      "never heard, their clean-up line written by the sweep's own close; summaries: the \"(... N more times\" lines; "
      "dropped: the lines the log writer dropped; "
      "close->summary: from the last close to the last summary line; end->summary: from the last other line to "
      "it, negative when that line came later)\n");
  return 0;
}

// ---- Bad offers ----

int run_offers(const std::string& binary) {
  Server server(binary);
  if (!server.started() || !wait_until_up()) return 1;
  const std::string no_media =
      R"({"sdp":{"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"}})";
  const std::string answer = R"({"sdp":{"type":"answer","sdp":"v=0\r\n"}})";
  const std::string large = R"({"sdp":{"type":"offer","sdp":"v=0\r\n)" + std::string(70000, 'a') + "\"}}";
  const std::vector<std::string> requests = {post(R"({"sdp":{"type":"offer","sdp":"v=0)", true),
                                             post(no_media, true),
                                             post(answer, true),
                                             post("not json at all", true),
                                             post(large, true),
                                             post(no_media, true, "text/plain")};
  std::map<int, long> statuses;
  long sent = 0;
  const std::size_t lines_before = server.log_lines();
  const auto end = Clock::now() + 5s;
  auto connection = std::make_unique<HttpConnection>("127.0.1.50");
  while (Clock::now() < end) {
    const auto& request = requests[static_cast<std::size_t>(sent) % requests.size()];
    auto a = connection->request(request);
    if (a.status == 0) {
      // Closed after an answer that left the body unread (the 415): once more on a new one.
      connection = std::make_unique<HttpConnection>("127.0.1.50");
      a = connection->request(request);
    }
    ++sent;
    ++statuses[a.status];
  }
  std::this_thread::sleep_for(500ms);
  const std::size_t lines = server.log_lines() - lines_before;
  std::printf("Bad offers over one keep-alive connection for 5 s (six kinds in turn)\n");
  std::printf("  %ld sent; answers:", sent);
  for (auto [status, count] : statuses) std::printf(" %d x %ld", status, count);
  std::printf("\n  log lines a second: %.1f\n", lines / 5.0);
  return 0;
}

// ---- Stalled requests ----

int run_stalls(const std::string& binary) {
  Server server(binary);
  if (!server.started() || !wait_until_up()) return 1;
  std::printf("Stalled requests (each bounded at 40 s)\n");
  auto report = [](const char* what, const std::vector<int>& statuses, Clock::duration took) {
    std::string seen;
    for (int s : statuses) seen += (s ? std::to_string(s) : std::string("close")) + " ";
    std::printf("  %-44s %-18s after %5.1f s\n", what, seen.c_str(), ms(took) / 1000);
  };
  {
    const std::string body = R"({"sdp":{"type":"offer","sdp":"v=0\r\n"}})";
    HttpConnection http("127.0.1.60", 40s);
    const auto start = Clock::now();
    http.send("POST /webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n");
    std::vector<int> statuses;
    for (std::size_t i = 0; i < body.size() && Clock::now() - start < 40s; ++i) {
      pollfd p{http.fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) break;
      http.send(body.substr(i, 1));
    }
    statuses.push_back(http.receive().status);
    report("body a byte a second", statuses, Clock::now() - start);
  }
  {
    HttpConnection http("127.0.1.61", 40s);
    const auto start = Clock::now();
    http.send(
        "POST /webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
        "Expect: 100-continue\r\n\r\n");
    std::vector<int> statuses;
    for (;;) {
      const int status = http.receive().status;
      statuses.push_back(status);
      if (status == 0 || status >= 200) break;
    }
    report("Expect: 100-continue, no body", statuses, Clock::now() - start);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : QUARVELIN_HEADLESS_PATH;
  std::string what = argc > 2 ? argv[2] : "all";
  if (std::system("ip -4 addr show | grep -q 10.201.0.1") != 0) {
    std::fprintf(stderr, "run inside scripts/netns-run\n");
    return 2;
  }
  if (!std::getenv("QUARVELIN_ROOT")) setenv("QUARVELIN_ROOT", QUARVELIN_SOURCE_ROOT, 1);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::signal(SIGPIPE, SIG_IGN);
  split_cpus();
  run_on(server_cpus);
  std::printf("server: %s (descriptor limit %llu; server and tester on CPUs %s, the other devices on %s)\n",
              binary.c_str(), static_cast<unsigned long long>(limit.rlim_cur), cpu_list(server_cpus).c_str(),
              cpu_list(device_cpus).c_str());
  int rc = 0;
  if (what == "stun" || what == "http" || what == "all") {
    Server server(binary);
    if (!server.started()) {
      std::fprintf(stderr, "cannot start %s\n", binary.c_str());
      return 1;
    }
    std::this_thread::sleep_for(1s);
    if (what == "stun" || what == "all") rc |= run_stun();
    if (what == "http" || what == "all") rc |= run_http();
  }
  if (what == "forged" || what == "all") rc |= run_forged(binary);
  if (what == "churn" || what == "all") rc |= run_churn(binary);
  if (what == "load" || what == "all") rc |= run_load(binary);
  if (what == "room" || what == "all") rc |= run_room(binary);
  if (what == "offers" || what == "all") rc |= run_offers(binary);
  if (what == "stalls" || what == "all") rc |= run_stalls(binary);
  return rc;
}
