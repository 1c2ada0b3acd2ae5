#include "stun_discovery.hpp"

#include "rtc_log.hpp"
#include "stun/message.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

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
  int fd = -1;
  sockaddr_storage server{};
  socklen_t server_len = 0;
  sockaddr_storage base{};
  std::uint8_t transaction[12] = {};
  bool reading = false;  // its socket's datagrams are looked at
  bool done = false;
  std::optional<stun::Address> mapped;
};

StunDiscovery::StunDiscovery(SocketTap& tap, std::function<void()> on_done) : tap_(tap), on_done_(std::move(on_done)) {}

StunDiscovery::~StunDiscovery() { stop(); }

bool StunDiscovery::start(const std::pair<std::string, std::uint16_t>& server) {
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
  for (int fd : tap_.fds()) {
    auto probe = std::make_unique<Probe>();
    probe->fd = fd;
    probe->server = target;
    probe->server_len = target_len;
    socklen_t len = sizeof probe->base;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&probe->base), &len) != 0 ||
        probe->base.ss_family != target.ss_family) {
      continue;  // an IPv6 socket cannot ask an IPv4 server, nor the other way round
    }
    if (RAND_bytes(probe->transaction, sizeof probe->transaction) != 1) continue;
    probe->reading = true;
    probes_.push_back(std::move(probe));
  }
  if (probes_.empty()) return false;
  // Ahead of libnice: until the peer has the answer, nothing but the server's responses can
  // arrive on these sockets.
  watching_ = true;
  tap_.watch(SocketTap::User::Discovery, [this](const SocketTap::Datagram& d) { look(d); });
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
      probe->reading = false;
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

void StunDiscovery::look(const SocketTap::Datagram& datagram) {
  auto probe = std::find_if(probes_.begin(), probes_.end(), [&](const auto& p) { return p->fd == datagram.fd; });
  if (probe == probes_.end() || !(*probe)->reading) return;
  if (!same_endpoint(datagram.from, (*probe)->server)) {
    // The peer has the answer and checks this address: ICE takes the sockets over, and
    // gathering is over.
    finish();
    return;
  }
  datagram.take();
  auto message = stun::parse(datagram.bytes);
  const bool ours = message && std::equal(message->transaction_id().begin(), message->transaction_id().end(),
                                          std::begin((*probe)->transaction));
  if (!ours || (*probe)->done) return;  // a late copy, or not for us
  if (message->type != stun::kBindingSuccess && message->type != stun::kBindingError) return;
  (*probe)->done = true;
  if (message->type == stun::kBindingSuccess) (*probe)->mapped = message->mapped;
  if (std::all_of(probes_.begin(), probes_.end(), [](const auto& p) { return p->done; })) finish();
}

void StunDiscovery::stop() {
  timer_.cancel();
  for (auto& probe : probes_) probe->reading = false;
  if (std::exchange(watching_, false)) tap_.watch(SocketTap::User::Discovery, {});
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
