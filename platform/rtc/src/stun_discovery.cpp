#include "stun_discovery.hpp"

#include "rtc_log.hpp"
#include "log/guard.hpp"
#include "stun/message.hpp"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::rtc::detail {
namespace {

// Binding requests as RFC 5389 7.2.1 has them: RTO 500 ms doubled per retransmission,
// seven requests, then 16 RTO for the last answer (39.5 s in all). Whoever waits for
// gathering decides how long it may take; a lost request is sent again meanwhile.
constexpr unsigned kRtoMs = 500;
constexpr unsigned kRequests = 7;
constexpr unsigned kLastWaitRtos = 16;

bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

std::pair<std::string, std::uint16_t> endpoint_text(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return {text, ntohs(v4.sin_port)};
  }
  auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return {text, ntohs(v6.sin6_port)};
}

}  // namespace

struct StunDiscovery::Probe {
  StunDiscovery* discovery = nullptr;
  int fd = -1;
  sockaddr_storage server{};
  socklen_t server_len = 0;
  sockaddr_storage base{};
  std::uint8_t transaction[12] = {};
  GSource* watch = nullptr;
  bool done = false;
  std::optional<stun::Address> mapped;

  ~Probe() { stop(); }
  void stop() {
    if (!watch) return;
    g_source_destroy(watch);
    g_source_unref(watch);
    watch = nullptr;
  }
};

StunDiscovery::StunDiscovery(GMainContext* context, std::function<void()> on_done)
    : context_(context), on_done_(std::move(on_done)) {}

StunDiscovery::~StunDiscovery() { stop(); }

bool StunDiscovery::start(const std::vector<int>& fds, const std::pair<std::string, std::uint16_t>& server) {
  if (started()) return true;
  sockaddr_storage target{};
  socklen_t target_len = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(target);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
  if (inet_pton(AF_INET, server.first.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(server.second);
    target_len = sizeof v4;
  } else if (inet_pton(AF_INET6, server.first.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(server.second);
    target_len = sizeof v6;
  } else {
    return false;
  }
  for (int fd : fds) {
    auto probe = std::make_unique<Probe>();
    probe->discovery = this;
    probe->fd = fd;
    probe->server = target;
    probe->server_len = target_len;
    socklen_t len = sizeof probe->base;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&probe->base), &len) != 0 ||
        probe->base.ss_family != target.ss_family) {
      continue;  // an IPv6 socket cannot ask an IPv4 server, nor the other way round
    }
    if (RAND_bytes(probe->transaction, sizeof probe->transaction) != 1) continue;
    // Ahead of libnice's own source on the socket: until the peer has the answer, nothing
    // but the server's responses can arrive here.
    probe->watch = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_priority(probe->watch, G_PRIORITY_HIGH);
    g_source_set_callback(probe->watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_readable)),
                          probe.get(), nullptr);
    g_source_attach(probe->watch, context_);
    probes_.push_back(std::move(probe));
  }
  if (probes_.empty()) return false;
  round_ = 0;
  send_round();
  return true;
}

// One round of requests to every server that has not answered, and the wait for the next.
void StunDiscovery::send_round() {
  bool waiting = false;
  for (auto& probe : probes_) {
    if (probe->done) continue;
    stun::Builder request(stun::kBindingRequest, probe->transaction);
    const auto bytes = request.bytes();
    if (sendto(probe->fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&probe->server),
               probe->server_len) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK) {
      rtc_log().debug("STUN request not sent: {}", std::strerror(errno));
      probe->done = true;  // no route from this address
      probe->stop();
      continue;
    }
    waiting = true;
  }
  if (!waiting) {
    finish();
    return;
  }
  const unsigned round = round_++;
  const unsigned wait = round + 1 < kRequests ? kRtoMs << round : kRtoMs * kLastWaitRtos;
  timer_.start(wait, [this] {
    if (round_ < kRequests) {
      send_round();
    } else {
      rtc_log().debug("STUN server did not answer; no server-reflexive candidates");
      finish();
    }
    return false;
  });
}

int StunDiscovery::on_readable(int fd, unsigned, void* data) noexcept {
  return platform::log::guard(rtc_log(), "the STUN answer watch", gboolean{G_SOURCE_CONTINUE}, [&]() -> gboolean {
    auto* probe = static_cast<Probe*>(data);
    StunDiscovery* discovery = probe->discovery;
    std::uint8_t datagram[1500];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd, datagram, sizeof datagram, MSG_PEEK | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return G_SOURCE_CONTINUE;
    if (!same_endpoint(from, probe->server)) {
      // The peer has the answer and checks this address: ICE takes the sockets over, and
      // gathering is over.
      discovery->finish();
      return G_SOURCE_REMOVE;
    }
    (void)recv(fd, datagram, sizeof datagram, MSG_DONTWAIT);
    auto message = stun::parse({datagram, static_cast<std::size_t>(n)});
    const bool ours = message && std::equal(message->transaction_id().begin(), message->transaction_id().end(),
                                            std::begin(probe->transaction));
    if (!ours || probe->done) return G_SOURCE_CONTINUE;  // a late copy, or not for us
    if (message->type != stun::kBindingSuccess && message->type != stun::kBindingError) return G_SOURCE_CONTINUE;
    probe->done = true;
    if (message->type == stun::kBindingSuccess) probe->mapped = message->mapped;
    if (std::all_of(discovery->probes_.begin(), discovery->probes_.end(), [](const auto& p) { return p->done; })) {
      discovery->finish();  // destroys this source too
    }
    return G_SOURCE_CONTINUE;
  });
}

void StunDiscovery::stop() {
  timer_.cancel();
  for (auto& probe : probes_) probe->stop();
}

void StunDiscovery::finish() {
  stop();
  if (done_) return;
  done_ = true;
  on_done_();
}

std::vector<StunDiscovery::Found> StunDiscovery::found() const {
  std::vector<Found> out;
  int index = 0;
  for (const auto& probe : probes_) {
    ++index;
    if (!probe->mapped) continue;
    auto [base, base_port] = endpoint_text(probe->base);
    sockaddr_storage mapped{};
    if (probe->mapped->v6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(mapped);
      v6.sin6_family = AF_INET6;
      std::memcpy(&v6.sin6_addr, probe->mapped->bytes.data(), 16);
      v6.sin6_port = htons(probe->mapped->port);
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(mapped);
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, probe->mapped->bytes.data(), 4);
      v4.sin_port = htons(probe->mapped->port);
    }
    auto [address, port] = endpoint_text(mapped);
    out.push_back({index, std::move(base), base_port, std::move(address), port});
  }
  return out;
}

}  // namespace platform::rtc::detail
