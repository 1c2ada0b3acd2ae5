// What one hostile device on the LAN can do to everyone else, against a running server
// process (the tree's quarvelin-headless, or another build's given on the command line):
//
//   stun: binding requests of one legitimate client, each sent when the one before was
//         answered (or after 500 ms), for 4 s: unflooded, then while another socket sends
//         100 oversized (1,501-byte) datagrams a second. Answers and median latency.
//   http: N hostile addresses (N = 1, 4, 16; 127.0.1.x, loopback takes the whole /8), each
//         keeping up to 700 connections open (more than any cap allows one address) that
//         trickle a request head a byte a second, reconnecting whatever is closed. Meanwhile
//         a fresh address asks GET /health 10 times and posts 3 offers: how many are answered.
//
// Run inside scripts/netns-run (the server binds 0.0.0.0 and its peer connections gather
// candidates):   scripts/netns-run build/bench/hostile_lan_bench [server binary] [stun|http|all]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kHttpPort = 4700;
constexpr std::uint16_t kStunPort = 3478;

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

// The server under test, with a configuration directory of its own.
class Server {
 public:
  explicit Server(const std::string& binary) {
    dir_ = std::filesystem::temp_directory_path() / ("hostile-lan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string xdg = "XDG_CONFIG_HOME=" + dir_.string();
    std::vector<std::string> env_text = {xdg, "QUARVELIN_LOG=warn", "STUN_PORT=" + std::to_string(kStunPort),
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string port = std::to_string(kHttpPort);
    std::string log = (dir_ / "server.log").string();
    std::string bin = binary;
    char port_flag[] = "--port";
    char* argv[] = {bin.data(), port_flag, port.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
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

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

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
    thread_ = std::thread([this] { run(); });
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
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = exchange("127.0.0.1", kHealth, 2s) == 200;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    std::fprintf(stderr, "the server does not answer /health\n");
    return 1;
  }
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

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : QUARVELIN_HEADLESS_PATH;
  std::string what = argc > 2 ? argv[2] : "all";
  if (std::system("ip -4 addr show | grep -q 10.201.0.1") != 0) {
    std::fprintf(stderr, "run inside scripts/netns-run\n");
    return 2;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("server: %s (descriptor limit %llu)\n", binary.c_str(), static_cast<unsigned long long>(limit.rlim_cur));
  Server server(binary);
  if (!server.started()) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  int rc = 0;
  if (what == "stun" || what == "all") rc |= run_stun();
  if (what == "http" || what == "all") rc |= run_http();
  return rc;
}
