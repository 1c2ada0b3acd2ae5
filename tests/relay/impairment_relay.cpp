// A UDP impairment relay with microsecond timing: the native twin of
// client/tests/browser/relay.mjs. It makes the same seeded decisions by direction and
// datagram index, counts test messages the same way and forwards by the same rules, but
// holds each datagram in a priority queue under a timerfd instead of a Node.js timer, and
// measures the delay each one really spent here: from the kernel's receive time stamp to
// the moment it is handed back to the kernel. A JavaScript relay's own time in the kernel's
// queue and its event loop (about a millisecond, and not the same from run to run) is
// neither added on purpose nor seen by it; here it is both small and measured.
//
//   impairment_relay --host ADDR [--seed N] [--loss-c2s P] [--loss-s2c P] [--delay MS]
//       [--jitter MS] [--reorder P] [--hold MS] [--realtime 1] [--stun-loss 1]
//
// --stun-loss 1 drops STUN datagrams (ICE checks and their answers, consent's among them)
// at the same rates, drawn from the control traffic's own sequence; they count as no message.
//
// --realtime 1 asks for the real-time scheduling class (SCHED_FIFO), so that other work on
// the relay's cores does not make it late; without the right to it the relay runs as usual,
// and its truth says which it got.
//
// Prints "ready PORT" (the browser side's port) on standard output, then reads commands
// from standard input, one a line:
//   upstream ADDR:PORT...   the server's candidates: forwarded to each until one answers
//   truth                   answers with one line of JSON, what the relay did so far
// and ends at the end of its input.
//
// Round trips: the server answers a test message at once, so an echo that reaches the relay
// within a few milliseconds of a data datagram it sent to the server is that datagram's echo.
// For each echo forwarded to the browser the relay reports when its datagram came in from
// the browser and when the echo left for it: the round trip seen from the browser's side,
// the server's time and the relay's own included, everything but the browser's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

namespace {

// --- the decisions, bit for bit those of relay.mjs ------------------------------------

/** A number in [0, 1) fixed by the seed and the keys: relay.mjs's draw(). */
double draw(uint32_t seed, std::initializer_list<uint32_t> keys) {
  uint32_t h = seed ^ 0x9e3779b9u;
  for (uint32_t k : keys) {
    h = (h ^ k) * 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
  }
  h = (h ^ (h >> 15)) * 0x2c1b3c6du;
  h = (h ^ (h >> 12)) * 0x297a2d39u;
  return static_cast<double>(h ^ (h >> 15)) / 4294967296.0;
}

enum Direction : uint32_t { kC2S = 1, kS2C = 2 };
enum Decision : uint32_t { kDrop = 1, kDelay = 2, kHold = 3 };

// Test messages in a datagram, counted as the JavaScript relay counts them (see there):
// an application-data record's size less 49 bytes of DTLS and SCTP headers, plus a slack
// for the spread of the messages' sizes, over each way's mid chunk size, rounded down; the
// first record of a way that looks like messages is the association's set-up (INIT-ACK or
// COOKIE-ECHO) and counts 0.
constexpr double kRecordOverhead = 49;
constexpr double kChunkSlack = 32;
constexpr double kChunkBytesC2S = 134;
constexpr double kChunkBytesS2C = 144;

struct MessageCounter {
  double chunkBytes;
  bool setUpSeen = false;

  int messagesIn(const uint8_t* buf, size_t len) {
    // STUN and anything else that is not DTLS (RFC 7983: DTLS starts with 20 to 63).
    if (len < 13 || buf[0] < 20 || buf[0] > 63) return 0;
    int messages = 0;
    for (size_t at = 0; at + 13 <= len;) {
      const size_t size = 13 + ((size_t{buf[at + 11]} << 8) | buf[at + 12]);
      if (buf[at] == 23) {
        const double m = std::max(0.0,
                                  std::floor((static_cast<double>(size) - kRecordOverhead + kChunkSlack) / chunkBytes));
        if (m > 0 && !setUpSeen) {
          setUpSeen = true;
        } else {
          messages += static_cast<int>(m);
        }
      }
      at += size;
    }
    return messages;
  }
};

// --- clocks ------------------------------------------------------------------------------

int64_t now_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// --- state -------------------------------------------------------------------------------

struct Settings {
  std::string host;
  uint32_t seed = 1;
  double lossC2S = 0, lossS2C = 0, delay = 0, jitter = 0, reorder = 0, hold = 40;
  bool realtime = false;
  bool lossStun = false;
};

bool realtimeGranted = false;

struct Side {
  explicit Side(double chunkBytes) : counter{chunkBytes} {}
  MessageCounter counter;
  uint64_t data = 0, dropped = 0, datagrams = 0, held = 0, other = 0, stunDropped = 0;
  // Datagrams the kernel refused to take on: counted as forwarded, yet never sent.
  uint64_t sendFailed = 0;
  // Forwarded data datagrams: what each really spent here and what it was meant to.
  std::vector<double> addedMs;
  double configuredSumMs = 0;
  std::vector<double> lateMs;
};

struct Pending {
  int64_t dueMono;
  uint64_t order;  // equal due times leave in arrival order, as Node's timers do
  Direction direction;
  bool data;
  int64_t arrivedReal;
  double configuredMs;
  std::vector<uint8_t> bytes;
  std::vector<sockaddr_in> targets;
  // An echo: when the datagram it answers came in from the browser (0: not known).
  int64_t roundStartReal = 0;
};

// A data datagram sent on to the server, until its echo comes back.
struct Departure {
  int64_t arrivedReal;
  int64_t leftReal;
  bool answered = false;
};

// Longest time from a datagram's departure to the server to its echo's arrival.
constexpr int64_t kEchoWindowNs = 5'000'000;

struct Later {
  bool operator()(const Pending* a, const Pending* b) const {
    return a->dueMono != b->dueMono ? a->dueMono > b->dueMono : a->order > b->order;
  }
};

Settings settings;
int browserSide = -1, serverSide = -1, timer = -1;
std::vector<sockaddr_in> upstream;
bool browserKnown = false;
sockaddr_in browser{};
Side c2s{kChunkBytesC2S}, s2c{kChunkBytesS2C};
std::priority_queue<Pending*, std::vector<Pending*>, Later> queue;
uint64_t nextOrder = 0;
int64_t armedFor = -1;
std::deque<Departure> departures;
// Forwarded echoes: {came in from the browser, echo left for it}, in the order they left.
std::vector<std::pair<int64_t, int64_t>> rounds;
int64_t startReal = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "impairment_relay: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int bindUdp(const std::string& host) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "impairment_relay: not an IPv4 address: %s\n", host.c_str());
    std::exit(2);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  // The kernel's receive time is where a datagram's stay here starts.
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) fail("SO_TIMESTAMPNS");
  const int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void arm() {
  const int64_t due = queue.empty() ? 0 : queue.top()->dueMono;
  if (due == armedFor) return;
  itimerspec spec{};
  if (due > 0) {
    spec.it_value.tv_sec = due / 1'000'000'000;
    spec.it_value.tv_nsec = due % 1'000'000'000;
  }
  if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) fail("timerfd_settime");
  armedFor = due;
}

/** relay.mjs's forward(): decide, then queue the datagram for its time. */
void forward(Direction direction, const uint8_t* buf, size_t len, int64_t arrivedReal, int64_t arrivedMono,
             const std::vector<sockaddr_in>& targets) {
  Side& s = direction == kC2S ? c2s : s2c;
  const int messages = s.counter.messagesIn(buf, len);
  const bool data = messages > 0;
  // Control traffic draws from its own sequence, so the data decisions stay fixed.
  const uint64_t index = data ? s.datagrams++ : s.other++;
  const uint32_t kind = data ? 0 : 1;
  const uint32_t i = static_cast<uint32_t>(index);
  if (data) s.data += messages;
  // The echo of the newest unanswered datagram sent to the server just before.
  int64_t roundStart = 0;
  if (data && direction == kS2C) {
    for (auto d = departures.rbegin(); d != departures.rend(); ++d) {
      if (d->leftReal > arrivedReal) continue;  // sent while the echo waited to be read
      if (arrivedReal - d->leftReal > kEchoWindowNs) break;
      if (!d->answered) {
        d->answered = true;
        roundStart = d->arrivedReal;
        break;
      }
    }
  }
  const double loss = direction == kC2S ? settings.lossC2S : settings.lossS2C;
  if (data && draw(settings.seed, {direction, kind, i, kDrop}) < loss) {
    s.dropped += messages;
    return;
  }
  const bool stun = len > 0 && buf[0] <= 3;
  if (stun && settings.lossStun && draw(settings.seed, {direction, kind, i, kDrop}) < loss) {
    s.stunDropped += 1;
    return;
  }
  double delay = std::max(
      0.0, settings.delay + (draw(settings.seed, {direction, kind, i, kDelay}) * 2 - 1) * settings.jitter);
  if (data && settings.reorder > 0 && draw(settings.seed, {direction, kind, i, kHold}) < settings.reorder) {
    delay += settings.hold;
    s.held += 1;
  }
  auto* p = new Pending{arrivedMono + std::llround(delay * 1e6), nextOrder++, direction, data, arrivedReal, delay,
                        std::vector<uint8_t>(buf, buf + len),    targets,     roundStart};
  queue.push(p);
}

void sendDue() {
  const int64_t mono = now_ns(CLOCK_MONOTONIC);
  while (!queue.empty() && queue.top()->dueMono <= mono) {
    Pending* p = queue.top();
    queue.pop();
    const int socket = p->direction == kC2S ? serverSide : browserSide;
    const int64_t leaving = now_ns(CLOCK_REALTIME);
    for (const sockaddr_in& to : p->targets) {
      if (sendto(socket, p->bytes.data(), p->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        (p->direction == kC2S ? c2s : s2c).sendFailed += 1;
      }
    }
    if (p->data) {
      Side& s = p->direction == kC2S ? c2s : s2c;
      const double added = static_cast<double>(leaving - p->arrivedReal) / 1e6;
      s.addedMs.push_back(added);
      s.configuredSumMs += p->configuredMs;
      s.lateMs.push_back(added - p->configuredMs);
      if (p->direction == kC2S) {
        departures.push_back({p->arrivedReal, leaving});
        if (departures.size() > 256) departures.pop_front();
      } else if (p->roundStartReal != 0) {
        rounds.emplace_back(p->roundStartReal, leaving);
      }
    }
    delete p;
  }
}

int64_t lastArrivedMonoC2S = 0, lastArrivedMonoS2C = 0;

void readSocket(int fd) {
  static uint8_t buf[65536];
  for (;;) {
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR) continue;
      // An ICMP error from an earlier send (a candidate nobody listens on): nothing to read.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      fail("recvmsg");
    }
    const int64_t real = now_ns(CLOCK_REALTIME);
    const int64_t mono = now_ns(CLOCK_MONOTONIC);
    int64_t arrivedReal = real;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        arrivedReal = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
      }
    }
    // Its time is counted from the kernel's stamp: the time it waited to be read included.
    // The two clocks are read one after the other, so a preemption between them can put
    // a datagram's time after the next one's; a socket's datagrams keep the order they
    // came in, as the JavaScript relay's timers keep it, so equal delays never reorder.
    int64_t& previous = fd == browserSide ? lastArrivedMonoC2S : lastArrivedMonoS2C;
    const int64_t arrivedMono = std::max(previous, mono - std::max<int64_t>(0, real - arrivedReal));
    previous = arrivedMono;
    if (fd == browserSide) {
      browser = from;
      browserKnown = true;
      if (!upstream.empty()) forward(kC2S, buf, static_cast<size_t>(n), arrivedReal, arrivedMono, upstream);
    } else {
      // A candidate can name an address its socket is not bound to: ICE checks go to each
      // until one answers, like ICE itself, and everything after to that one.
      if (upstream.size() > 1) upstream = {from};
      if (browserKnown) forward(kS2C, buf, static_cast<size_t>(n), arrivedReal, arrivedMono, {browser});
    }
  }
}

double mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::string sideJson(const Side& s) {
  char out[512];
  const double configured = s.addedMs.empty() ? 0 : s.configuredSumMs / static_cast<double>(s.addedMs.size());
  std::snprintf(out, sizeof out,
                "{\"data\":%llu,\"dropped\":%llu,\"datagrams\":%llu,\"held\":%llu,\"other\":%llu,\"stunDropped\":%llu,"
                "\"sendFailed\":%llu,\"forwarded\":%zu,"
                "\"addedMs\":%.6f,\"configuredMs\":%.6f,\"lateMeanMs\":%.6f,\"lateP99Ms\":%.6f,\"lateMaxMs\":%.6f}",
                static_cast<unsigned long long>(s.data), static_cast<unsigned long long>(s.dropped),
                static_cast<unsigned long long>(s.datagrams), static_cast<unsigned long long>(s.held),
                static_cast<unsigned long long>(s.other), static_cast<unsigned long long>(s.stunDropped),
                static_cast<unsigned long long>(s.sendFailed), s.addedMs.size(), mean(s.addedMs), configured,
                mean(s.lateMs), quantile(s.lateMs, 0.99),
                s.lateMs.empty() ? 0 : *std::max_element(s.lateMs.begin(), s.lateMs.end()));
  return out;
}

void printTruth() {
  // Round trips in microseconds from the relay's start.
  std::string list;
  char item[64];
  for (const auto& [start, end] : rounds) {
    std::snprintf(item, sizeof item, "%s[%lld,%lld]", list.empty() ? "" : ",",
                  static_cast<long long>((start - startReal) / 1000), static_cast<long long>((end - startReal) / 1000));
    list += item;
  }
  const std::string json = "{\"c2s\":" + sideJson(c2s) + ",\"s2c\":" + sideJson(s2c) +
                           ",\"realtime\":" + (realtimeGranted ? "true" : "false") + ",\"rounds\":[" + list + "]}";
  std::printf("%s\n", json.c_str());
  std::fflush(stdout);
}

bool parseAddress(std::string_view text, sockaddr_in& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(text.substr(0, colon));
  const std::string port(text.substr(colon + 1));
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  if (*end != '\0' || p <= 0 || p > 65535) return false;
  out.sin_port = htons(static_cast<uint16_t>(p));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

/** One command line; false at an unknown command. */
bool command(std::string_view line) {
  if (line == "truth") {
    printTruth();
    return true;
  }
  if (line.substr(0, 9) == "upstream ") {
    std::vector<sockaddr_in> targets;
    std::string_view rest = line.substr(9);
    while (!rest.empty()) {
      const size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      sockaddr_in a{};
      if (!word.empty()) {
        if (!parseAddress(word, a)) return false;
        targets.push_back(a);
      }
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    upstream = targets;
    return true;
  }
  return false;
}

/** Reads what standard input has; false at its end. */
bool readCommands() {
  static std::string pending;
  char chunk[4096];
  const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  pending.append(chunk, static_cast<size_t>(n));
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
    const std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (!command(line)) {
      std::fprintf(stderr, "impairment_relay: unknown command: %s\n", line.c_str());
      std::exit(2);
    }
  }
  return true;
}

double number(const char* text, const char* name) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v) || v < 0) {
    std::fprintf(stderr, "impairment_relay: %s needs a non-negative number, not %s\n", name, text);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "impairment_relay: %s needs a value\n", argv[i]);
      return 2;
    }
    const char* value = argv[++i];
    if (flag == "--host") settings.host = value;
    else if (flag == "--seed") settings.seed = static_cast<uint32_t>(number(value, "--seed"));
    else if (flag == "--loss-c2s") settings.lossC2S = number(value, "--loss-c2s");
    else if (flag == "--loss-s2c") settings.lossS2C = number(value, "--loss-s2c");
    else if (flag == "--delay") settings.delay = number(value, "--delay");
    else if (flag == "--jitter") settings.jitter = number(value, "--jitter");
    else if (flag == "--reorder") settings.reorder = number(value, "--reorder");
    else if (flag == "--hold") settings.hold = number(value, "--hold");
    else if (flag == "--realtime") settings.realtime = number(value, "--realtime") != 0;
    else if (flag == "--stun-loss") settings.lossStun = number(value, "--stun-loss") != 0;
    else {
      std::fprintf(stderr, "impairment_relay: unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  if (settings.host.empty()) {
    std::fprintf(stderr,
                 "usage: impairment_relay --host ADDR [--seed N] [--loss-c2s P] [--loss-s2c P] "
                 "[--delay MS] [--jitter MS] [--reorder P] [--hold MS] [--realtime 1]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (settings.realtime) {
    sched_param param{};
    param.sched_priority = 10;
    realtimeGranted = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  }
  // A timer's default slack is 50 us; the whole point here is to leave on time.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  startReal = now_ns(CLOCK_REALTIME);
  browserSide = bindUdp(settings.host);
  serverSide = bindUdp(settings.host);
  timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) fail("timerfd_create");
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail("epoll_create1");
  for (int fd : {browserSide, serverSide, timer, static_cast<int>(STDIN_FILENO)}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl");
  }
  std::printf("ready %u\n", portOf(browserSide));
  std::fflush(stdout);

  for (;;) {
    epoll_event events[8];
    const int n = epoll_wait(ep, events, 8, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("epoll_wait");
    }
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      if (fd == timer) {
        uint64_t expirations = 0;
        (void)!read(timer, &expirations, sizeof expirations);
        armedFor = -1;
      } else if (fd == STDIN_FILENO) {
        if (!readCommands()) return 0;
      } else {
        readSocket(fd);
      }
    }
    sendDue();
    arm();
  }
}
