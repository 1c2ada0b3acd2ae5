// What one hostile device on the LAN can do to everyone else, against a running server
// process (the tree's quarvelin-headless, or another build's given on the command line):
//
//   stun:   binding requests of one legitimate client, each sent when the one before was
//           answered (or after 500 ms), for 4 s: unflooded, then while another socket sends
//           100 oversized (1,501-byte) datagrams a second. Answers and median latency.
//   http:   N hostile addresses (N = 1, 4, 16; 127.0.1.x, loopback takes the whole /8), each
//           keeping up to 700 connections open (more than any cap allows one address) that
//           trickle a request head a byte a second, reconnecting whatever is closed. Meanwhile
//           a fresh address asks GET /health 10 times and posts 3 offers: how many are answered.
//   churn:  a healthy tester (a lean_client peer echoing 50 messages a second) alone for 10 s,
//           then for 20 s beside N addresses (N = 1, 20) that each keep 10 peer connections
//           opening and closing as fast as the server lets them (a refused offer is tried
//           again 100 ms later): the tester's echo p99, the connections made, the server's log
//           lines a second, and its resident memory idle, 10 s after the churn and 10 s
//           after the last peer left. A fresh server for each N.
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
//   scripts/netns-run taskset -c 4-7 build/bench/hostile_lan_bench [server binary] [stun|http|churn|offers|stalls|all]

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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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
  explicit Server(const std::string& binary) {
    dir_ = std::filesystem::temp_directory_path() / ("hostile-lan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "server.log").string();
    pid_ = rtc_test::spawn_logged({binary, "--port", std::to_string(kHttpPort)},
                                  {"XDG_CONFIG_HOME=" + dir_.string(), "STUN_PORT=" + std::to_string(kStunPort),
                                   "PATH=/usr/bin:/bin", "NO_COLOR=1"},
                                  log_);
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

// One lean_client process with its peers, driven from one thread.
class LeanPeers {
 public:
  LeanPeers() : process_({QUARVELIN_LEAN_CLIENT}) {}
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

// Offer, answer and open for peer `id`, its offer posted from `from`; the status of the post.
int connect(LeanPeers& peers, int id, const char* from) {
  peers.send(id, {{"new", nlohmann::json::object()}});
  auto offer = peers.expect(id, "offer");
  if (!offer) return 0;
  const std::string body = R"({"sdp":{"type":"offer","sdp":")" + json_text((*offer)["offer"].get<std::string>()) +
                           "\"}}";
  HttpConnection http(from);
  auto answer = http.request(post(body));
  if (answer.status != 200) return answer.status;
  auto sdp = answer_sdp(answer.body);
  if (!sdp) return -1;
  peers.send(id, {{"answer", *sdp}});
  return peers.expect(id, "open") ? 200 : -1;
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

Echoes tester_run(LeanPeers& tester, int id, int seconds) {
  tester.send(id, {{"run", "rate"}, {"ratePerSecond", 50}, {"seconds", seconds}, {"size", 100}, {"timeoutMs", 2000}});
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
  std::printf("  %3s %9s %9s %9s %11s %7s %-26s %9s %8s %8s %8s\n", "N", "p99 alone", "p99 churn", "p50 churn",
              "lost/sent", "opened", "refused (status x count)", "lines/s", "RSS idle", "+10 s", "no peers");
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
    {
      std::thread run([&] { churned = tester_run(tester, 1, 20); });
      const auto start = Clock::now();
      for (int i = 0; i < n; ++i) churners.push_back(std::make_unique<Churner>("127.0.2." + std::to_string(i + 1)));
      std::this_thread::sleep_until(start + 20s);
      run.join();
    }
    const std::size_t lines_churn = server.log_lines() - lines_before;
    long opened = 0;
    std::map<int, long> refused;
    for (auto& c : churners) {
      opened += c->opened();
      for (auto [status, count] : c->refusals()) refused[status] += count;
    }
    churners.clear();  // every churning peer closed
    std::this_thread::sleep_for(10s);
    const double after_churn = server.rss_mb();
    tester.send(1, {{"close", true}});
    tester.expect(1, "closed");
    std::this_thread::sleep_for(10s);
    const double no_peers = server.rss_mb();
    std::string refusals;
    for (auto [status, count] : refused) refusals += std::to_string(status) + " x " + std::to_string(count) + " ";
    if (refusals.empty()) refusals = "none";
    std::printf("  %3d %9.2f %9.2f %9.2f %5ld/%-5ld %7ld %-26s %9.1f %8.0f %8.0f %8.0f\n", n, alone.p99, churned.p99,
                churned.p50, churned.lost, churned.sent, opened, refusals.c_str(), lines_churn / 20.0, idle,
                after_churn, no_peers);
    std::fflush(stdout);
  }
  std::printf("  (ms; lines/s: the server's log lines during the 20 s of churn; RSS in MB)\n");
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
  if (what == "churn" || what == "all") rc |= run_churn(binary);
  if (what == "offers" || what == "all") rc |= run_offers(binary);
  if (what == "stalls" || what == "all") rc |= run_stalls(binary);
  return rc;
}
