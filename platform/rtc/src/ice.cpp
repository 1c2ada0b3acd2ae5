#include "ice.hpp"

#include "glib_log.hpp"
#include "loop.hpp"
#include "stun/message.hpp"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <openssl/rand.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

namespace platform::rtc::detail {
namespace {

namespace stun = platform::stun;

// Datagrams kept while no pair is selected yet (the peer's first DTLS flight can beat
// the triggered check that selects the pair).
constexpr std::size_t kMaxQueued = 64;

// Binding requests as RFC 5389 has them: RTO 500 ms doubled per retransmission, seven
// requests, then 16 RTO for the last answer (39.5 s in all). Whoever waits for gathering
// decides how long it may take; a lost request is sent again meanwhile.
constexpr unsigned kStunRtoMs = 500;
constexpr unsigned kStunRequests = 7;
constexpr unsigned kStunLastWaitRtos = 16;
constexpr std::uint32_t kStunCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001, kBindingSuccess = 0x0101, kBindingError = 0x0111;
constexpr std::uint16_t kMappedAddress = 0x0001, kXorMappedAddress = 0x0020;
// RFC 8445 type preference of a server-reflexive candidate; local preference as high as it goes.
constexpr std::uint32_t kSrflxPriority = (100u << 24) | (65535u << 8) | 255u;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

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

// libnice pins each host socket to the interface of its address (IP_UNICAST_IF). The bound
// address already fixes the source; the pin only sends whatever is meant for an address of
// this machine on another interface (loopback, the bridge of a local VM or container) out
// through the LAN interface, where it is lost: a check from such a peer reaches us, and its
// answer and our own checks never reach the peer. Unpinned, replies are routed by their
// destination, as the page's own HTTP answers are.
void unpin_interface(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
  const int none = 0;
  const int result = local.ss_family == AF_INET6
                         ? setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &none, sizeof none)
                         : setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &none, sizeof none);
  if (result != 0) rtc_log().debug("ICE socket keeps its interface: {}", std::strerror(errno));
}

// The mapped address of a Binding success response: XOR-MAPPED-ADDRESS, or the
// MAPPED-ADDRESS of a server that sends only that.
std::optional<std::pair<std::string, std::uint16_t>> mapped_address(const std::uint8_t* msg, std::size_t len) {
  std::optional<std::pair<std::string, std::uint16_t>> plain;
  std::size_t at = 20;
  while (at + 4 <= len) {
    const std::uint16_t type = be16(msg + at), size = be16(msg + at + 2);
    const std::uint8_t* value = msg + at + 4;
    if (at + 4 + size > len) break;
    at += 4 + ((size + 3u) & ~3u);
    if ((type != kXorMappedAddress && type != kMappedAddress) || size < 8) continue;
    const bool xored = type == kXorMappedAddress;
    std::uint16_t port = be16(value + 2);
    if (xored) port ^= static_cast<std::uint16_t>(kStunCookie >> 16);
    char text[INET6_ADDRSTRLEN] = {};
    if (value[1] == 0x01) {
      std::uint8_t a[4];
      for (int i = 0; i < 4; ++i) a[i] = value[4 + i] ^ (xored ? msg[4 + i] : 0);
      inet_ntop(AF_INET, a, text, sizeof text);
    } else if (value[1] == 0x02 && size >= 20) {
      std::uint8_t a[16];
      for (int i = 0; i < 16; ++i) a[i] = value[4 + i] ^ (xored ? msg[4 + i] : 0);  // cookie, then the id
      inet_ntop(AF_INET6, a, text, sizeof text);
    } else {
      continue;
    }
    if (xored) return std::pair<std::string, std::uint16_t>{text, port};
    if (!plain) plain.emplace(text, port);
  }
  return plain;
}

// The agent's context is left once the agent has finished closing on it.
struct Closing {
  Loop& loop;
  GMainContext* context;
};

void unref_after_close(GObject* agent, GAsyncResult*, gpointer data) {
  std::unique_ptr<Closing> closing(static_cast<Closing*>(data));
  g_object_unref(agent);
  closing->loop.remove_context(closing->context);
  g_main_context_unref(closing->context);
}

// GLib blocks a source while it dispatches: it takes the source's descriptors out of
// the poll set and puts them back afterwards, walking the list of every descriptor and
// waking the loop each time, twice per datagram. That guards against a nested
// iteration dispatching the source again; nothing on the loop thread iterates the
// loop, so socket sources skip it.
void allow_recursion(GSource* source) { g_source_set_can_recurse(source, TRUE); }

// Datagrams read from one socket in one turn of the loop.
constexpr unsigned kReadsPerTurn = 32;

}  // namespace

// Discovery on one of libnice's sockets. libnice's own requests carry no magic cookie
// (RFC 3489), which servers that follow RFC 5389 ignore, so they are sent from here.
struct IceTransport::Probe {
  IceTransport* ice;
  int fd;
  sockaddr_storage server{};
  socklen_t server_len = 0;
  sockaddr_storage base{};
  std::uint8_t request[20] = {};
  GSource* watch = nullptr;
  bool done = false;
  std::optional<std::pair<std::string, std::uint16_t>> mapped;

  ~Probe() { stop(); }
  void stop() {
    if (!watch) return;
    g_source_destroy(watch);
    g_source_unref(watch);
    watch = nullptr;
  }
};

IceTransport::IceTransport(Loop& loop, IceCallbacks callbacks) : loop_(loop), callbacks_(std::move(callbacks)) {
  context_ = loop_.add_context();
  GMainContext* ctx = context_;
  // Not libnice's consent freshness: libnice 0.1.21 sends each consent check once and gives
  // up 10 s after the last answer, so on a lossy link one lost answer in two ends a healthy
  // connection (0.1.22 waits 30 s; this can go once Debian ships it). Its keepalives as
  // connectivity checks send the same signed checks every 4-6 s and give up only after
  // 50 s; consent itself is kept above, from what on_consent reports (RFC 7675 5.1).
  agent_ = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245, static_cast<NiceAgentOption>(0));
  // Controlled answerer; no TCP candidates, no UPnP port mapping probes on the LAN. A
  // triggered check waits for the agent's next pacing tick: at the default 20 ms that wait
  // is most of a LAN set-up, so the tick is the smallest ICE allows (5 ms). With one local
  // candidate and a handful of remote ones it only runs while checks are in flight.
  g_object_set(agent_, "controlling-mode", FALSE, "ice-tcp", FALSE, "upnp", FALSE, "stun-pacing-timer", 5u,
               "keepalive-conncheck", TRUE, nullptr);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(on_gathering_done_cb), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(on_state_cb), this);
  stream_ = nice_agent_add_stream(agent_, 1);
  nice_agent_attach_recv(agent_, stream_, 1, ctx, on_recv_cb, this);
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
    ufrag_ = ufrag;
    pwd_ = pwd;
  }
  g_free(ufrag);
  g_free(pwd);
}

IceTransport::~IceTransport() { close(); }

void IceTransport::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
  remote_ufrag_ = ufrag;
  remote_pwd_ = pwd;
  nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
}

Result<void> IceTransport::gather(const IceSettings& settings) {
  nat_address_ = settings.nat_address;
  if (settings.local_addresses.empty()) {
    // Adding no address would let libnice pick every interface itself.
    gathering_done_ = true;
    callbacks_.on_gathering_done();
    return {};
  }
  discovering_ = settings.stun_server || settings.stun_pending;
  for (const auto& address : settings.local_addresses) {
    NiceAddress nice_address;
    nice_address_init(&nice_address);
    if (nice_address_set_from_string(&nice_address, address.to_string().c_str())) {
      nice_agent_add_local_address(agent_, &nice_address);
    }
  }
  if (settings.port_range) {
    nice_agent_set_port_range(agent_, stream_, 1, settings.port_range->first, settings.port_range->second);
  }
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    discovering_ = false;
    if (settings.port_range) {
      return base::unexpected("no free UDP port for ICE in " + std::to_string(settings.port_range->first) +
                              "-" + std::to_string(settings.port_range->second));
    }
    return base::unexpected("cannot open the ICE sockets");
  }
  find_sockets();
  if (settings.stun_server) discover(settings.stun_server);
  return {};
}

void IceTransport::discover(const std::optional<std::pair<std::string, std::uint16_t>>& server) {
  if (!agent_ || !discovering_ || !probes_.empty()) return;
  sockaddr_storage target{};
  socklen_t target_len = 0;
  if (server) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(target);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
    if (inet_pton(AF_INET, server->first.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(server->second);
      target_len = sizeof v4;
    } else if (inet_pton(AF_INET6, server->first.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(server->second);
      target_len = sizeof v6;
    }
  }
  for (const auto& socket : target_len ? sockets_ : std::vector<Stamp>{}) {
    auto probe = std::make_unique<Probe>();
    probe->ice = this;
    probe->fd = socket.fd;
    probe->server = target;
    probe->server_len = target_len;
    socklen_t len = sizeof probe->base;
    if (getsockname(socket.fd, reinterpret_cast<sockaddr*>(&probe->base), &len) != 0 ||
        probe->base.ss_family != target.ss_family) {
      continue;  // an IPv6 socket cannot ask an IPv4 server, nor the other way round
    }
    std::uint8_t* r = probe->request;
    r[0] = kBindingRequest >> 8;
    r[1] = kBindingRequest & 0xFF;
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(kStunCookie >> (24 - 8 * i));
    if (RAND_bytes(r + 8, 12) != 1) continue;
    // Ahead of libnice's own source on the socket: until the peer has the answer, nothing
    // but the server's responses can arrive here.
    probe->watch = g_unix_fd_source_new(socket.fd, G_IO_IN);
    g_source_set_priority(probe->watch, G_PRIORITY_HIGH);
    g_source_set_callback(probe->watch,
                          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_probe_readable)),
                          probe.get(), nullptr);
    g_source_attach(probe->watch, context_);
    probes_.push_back(std::move(probe));
  }
  if (probes_.empty()) {
    end_discovery();
    return;
  }
  probe_round_ = 0;
  send_probes();
}

// One round of requests to every server that has not answered, and the wait for the next.
void IceTransport::send_probes() {
  bool waiting = false;
  for (auto& probe : probes_) {
    if (probe->done) continue;
    if (sendto(probe->fd, probe->request, sizeof probe->request, MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&probe->server), probe->server_len) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK) {
      rtc_log().debug("STUN request not sent: {}", std::strerror(errno));
      probe->done = true;  // no route from this address
      probe->stop();
      continue;
    }
    waiting = true;
  }
  if (!waiting) {
    end_discovery();
    return;
  }
  const unsigned round = probe_round_++;
  const unsigned wait = round + 1 < kStunRequests ? kStunRtoMs << round : kStunRtoMs * kStunLastWaitRtos;
  probe_timer_.start(wait, [this] {
    if (probe_round_ < kStunRequests) {
      send_probes();
    } else {
      rtc_log().debug("STUN server did not answer; no server-reflexive candidates");
      end_discovery();
    }
    return false;
  });
}

int IceTransport::on_probe_readable(int fd, unsigned, void* data) {
  auto* probe = static_cast<Probe*>(data);
  IceTransport* ice = probe->ice;
  std::uint8_t msg[1500];
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(fd, msg, sizeof msg, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) return G_SOURCE_CONTINUE;
  if (!same_endpoint(from, probe->server)) {
    // The peer has the answer and checks this address: ICE takes the sockets over, and
    // gathering is over.
    ice->end_discovery();
    return G_SOURCE_REMOVE;
  }
  (void)recv(fd, msg, sizeof msg, MSG_DONTWAIT);
  const auto len = static_cast<std::size_t>(n);
  const bool ours = len >= 20 && std::memcmp(msg + 4, probe->request + 4, 16) == 0 && len == 20u + be16(msg + 2);
  if (!ours || probe->done) return G_SOURCE_CONTINUE;  // a late copy, or not for us
  const std::uint16_t type = be16(msg);
  if (type != kBindingSuccess && type != kBindingError) return G_SOURCE_CONTINUE;
  probe->done = true;
  if (type == kBindingSuccess) probe->mapped = mapped_address(msg, len);
  if (std::all_of(ice->probes_.begin(), ice->probes_.end(), [](const auto& p) { return p->done; })) {
    ice->end_discovery();  // destroys this source too
  }
  return G_SOURCE_CONTINUE;
}

void IceTransport::end_discovery() {
  probe_timer_.cancel();
  for (auto& probe : probes_) probe->stop();
  if (!discovering_) return;
  discovering_ = false;
  maybe_gathering_done();
}

void IceTransport::maybe_gathering_done() {
  if (gathering_done_ || discovering_ || !host_done_) return;
  gathering_done_ = true;
  callbacks_.on_gathering_done();
}

std::size_t IceTransport::add_remote_candidates(const std::vector<std::string>& lines) {
  GSList* list = nullptr;
  std::size_t count = 0;
  for (const auto& line : lines) {
    std::string with_prefix = "a=" + line;
    NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(agent_, stream_, with_prefix.c_str());
    if (!candidate) {
      rtc_log().debug("skipping remote candidate {}", line);
      continue;
    }
    if (candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
      nice_candidate_free(candidate);
      continue;
    }
    list = g_slist_append(list, candidate);
    ++count;
  }
  if (list) nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return count;
}

std::vector<std::string> IceTransport::local_candidates() const {
  std::vector<std::string> lines;
  if (!agent_) return lines;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
  // A rewritten address, or a server-reflexive one equal to its base, repeats another
  // candidate's address and port: the first one stands for both.
  std::vector<std::pair<std::string, guint>> seen;
  for (GSList* item = list; item; item = item->next) {
    auto* c = static_cast<NiceCandidate*>(item->data);
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    if (c->type != NICE_CANDIDATE_TYPE_HOST && c->type != NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE) continue;
    char ip[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, ip);
    std::string address = ip;
    if (c->type == NICE_CANDIDATE_TYPE_HOST && nat_address_) address = *nat_address_;
    std::pair<std::string, guint> key{address, nice_address_get_port(&c->addr)};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    std::string line = "candidate:" + std::string(c->foundation) + " " + std::to_string(c->component_id) +
                       " udp " + std::to_string(c->priority) + " " + address + " " +
                       std::to_string(nice_address_get_port(&c->addr));
    if (c->type == NICE_CANDIDATE_TYPE_HOST) {
      line += " typ host";
    } else {
      char base[NICE_ADDRESS_STRING_LEN];
      nice_address_to_string(&c->base_addr, base);
      line += " typ srflx raddr " + std::string(base) + " rport " +
              std::to_string(nice_address_get_port(&c->base_addr));
    }
    lines.push_back(std::move(line));
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  int index = 0;
  for (const auto& probe : probes_) {
    ++index;
    if (!probe->mapped) continue;
    auto [base, base_port] = endpoint_text(probe->base);
    std::pair<std::string, guint> key{probe->mapped->first, probe->mapped->second};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;  // no NAT on the way
    seen.push_back(std::move(key));
    lines.push_back("candidate:s" + std::to_string(index) + " 1 udp " + std::to_string(kSrflxPriority) + " " +
                    probe->mapped->first + " " + std::to_string(probe->mapped->second) + " typ srflx raddr " +
                    base + " rport " + std::to_string(base_port));
  }
  return lines;
}

void IceTransport::send(std::span<const std::uint8_t> datagram) {
  if (!agent_) return;
  if (queue_.empty()) {
    int n = nice_agent_send(agent_, stream_, 1, static_cast<guint>(datagram.size()),
                            reinterpret_cast<const gchar*>(datagram.data()));
    if (n >= 0 || selected_) return;
  }
  if (!selected_ && queue_.size() < kMaxQueued) queue_.emplace_back(datagram.begin(), datagram.end());
}

void IceTransport::flush_queue() {
  while (!queue_.empty() && agent_) {
    auto& d = queue_.front();
    nice_agent_send(agent_, stream_, 1, static_cast<guint>(d.size()), reinterpret_cast<const gchar*>(d.data()));
    queue_.pop_front();
  }
}

// libnice answers STUN itself and shows us only the rest, yet any datagram counts as a
// sign of life. The kernel keeps each socket's latest receive timestamp once asked for it
// (SIOCGSTAMP, socket(7)), and libnice reads every datagram as it comes: the timestamp
// moves with each one, STUN included, at no cost per datagram. Each socket is unpinned
// from its interface here too, before anything is sent from it.
void IceTransport::find_sockets() {
  GPtrArray* sockets = nice_agent_get_sockets(agent_, stream_, 1);
  if (!sockets) return;
  for (guint i = 0; i < sockets->len; ++i) {
    Stamp socket{g_socket_get_fd(static_cast<GSocket*>(g_ptr_array_index(sockets, i)))};
    unpin_interface(socket.fd);
    timeval stamp{};
    if (ioctl(socket.fd, SIOCGSTAMP, &stamp) == 0) {  // the first request turns them on
      socket.seconds = stamp.tv_sec;
      socket.microseconds = stamp.tv_usec;
    }
    sockets_.push_back(socket);
  }
  g_ptr_array_unref(sockets);
  stamps_read_ = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> IceTransport::last_arrival() {
  const auto now = std::chrono::steady_clock::now();
  timeval wall{};
  gettimeofday(&wall, nullptr);
  const auto since_last_look = now - stamps_read_;
  stamps_read_ = now;
  std::optional<std::chrono::steady_clock::time_point> latest;
  for (auto& socket : sockets_) {
    timeval stamp{};
    if (ioctl(socket.fd, SIOCGSTAMP, &stamp) != 0) continue;  // nothing received yet
    if (stamp.tv_sec == socket.seconds && stamp.tv_usec == socket.microseconds) continue;
    socket.seconds = stamp.tv_sec;
    socket.microseconds = stamp.tv_usec;
    // Read since the last look, so it arrived within that time; the wall clock may
    // have been stepped, so its age is trusted only that far.
    auto age = std::chrono::microseconds((wall.tv_sec - stamp.tv_sec) * 1000000L + (wall.tv_usec - stamp.tv_usec));
    auto at = now - std::clamp<std::chrono::steady_clock::duration>(age, {}, since_last_look);
    if (!latest || at > *latest) latest = at;
  }
  return latest;
}

// Arrivals as they happen: a watch on libnice's sockets at libnice's own priority, so
// both see the same poll result and libnice does the reading.
void IceTransport::watch_arrivals(bool on) {
  if (!on) {
    for (GSource* source : watches_) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    watches_.clear();
    return;
  }
  if (!watches_.empty() || !agent_) return;
  for (const auto& socket : sockets_) {
    GSource* source = g_unix_fd_source_new(socket.fd, G_IO_IN);
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    allow_recursion(source);
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_socket_readable)),
                          this, nullptr);
    g_source_attach(source, context_);
    watches_.push_back(source);
  }
}

int IceTransport::on_socket_readable(int, unsigned, void* self) {
  auto* ice = static_cast<IceTransport*>(self);
  if (ice->callbacks_.on_activity) ice->callbacks_.on_activity();
  return G_SOURCE_CONTINUE;
}

// The peer's STUN, read beside libnice, which answers it and tells us nothing. The watch
// sits one step above libnice's priority on the same sockets, so it is dispatched alone and
// peeks at the datagram libnice is about to read; then it stands aside, its source gone,
// until an idle source below libnice's priority brings it back, once libnice has read the
// socket. Any datagram costs an extra dispatch while the watch is on.
struct IceTransport::ConsentWatch {
  IceTransport* ice = nullptr;
  int fd = -1;
  GSource* source = nullptr;

  ~ConsentWatch() {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
  }
};

void IceTransport::watch_consent(bool on) {
  if (!on || !agent_) {
    consent_watches_.clear();
    if (consent_rearm_) {
      g_source_destroy(consent_rearm_);
      g_source_unref(consent_rearm_);
      consent_rearm_ = nullptr;
    }
    return;
  }
  if (!consent_watches_.empty()) return;
  for (const auto& socket : sockets_) {
    auto watch = std::make_unique<ConsentWatch>();
    watch->ice = this;
    watch->fd = socket.fd;
    arm(*watch);
    consent_watches_.push_back(std::move(watch));
  }
}

void IceTransport::arm(ConsentWatch& watch) {
  watch.source = g_unix_fd_source_new(watch.fd, G_IO_IN);
  g_source_set_priority(watch.source, G_PRIORITY_DEFAULT - 1);
  g_source_set_callback(watch.source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_consent_readable)),
                        &watch, nullptr);
  g_source_attach(watch.source, context_);
}

int IceTransport::on_consent_readable(int fd, unsigned, void* data) {
  auto* watch = static_cast<ConsentWatch*>(data);
  IceTransport* ice = watch->ice;
  std::uint8_t datagram[1500];
  const ssize_t n = recv(fd, datagram, sizeof datagram, MSG_PEEK | MSG_DONTWAIT);
  g_source_unref(watch->source);  // destroyed as this returns
  watch->source = nullptr;
  if (!ice->consent_rearm_) {
    ice->consent_rearm_ = g_idle_source_new();
    g_source_set_priority(ice->consent_rearm_, G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(ice->consent_rearm_, rearm_consent, ice, nullptr);
    g_source_attach(ice->consent_rearm_, ice->context_);
  }
  if (n > 0 && ice->signed_by_peer({datagram, static_cast<std::size_t>(n)}) && ice->callbacks_.on_consent) {
    ice->callbacks_.on_consent();
  }
  return G_SOURCE_REMOVE;
}

int IceTransport::rearm_consent(void* self) {
  auto* ice = static_cast<IceTransport*>(self);
  g_source_unref(ice->consent_rearm_);
  ice->consent_rearm_ = nullptr;
  for (auto& watch : ice->consent_watches_) {
    if (!watch->source) ice->arm(*watch);
  }
  return G_SOURCE_REMOVE;
}

// Only the peer knows the passwords (RFC 8445 7.2.2): its checks carry our username
// fragment first and are signed with our password, its answers to our checks with its own.
bool IceTransport::signed_by_peer(std::span<const std::uint8_t> datagram) const {
  if (remote_pwd_.empty() || pwd_.empty()) return false;
  auto message = stun::parse(datagram);
  if (!message) return false;
  if (message->type == stun::kBindingRequest) {
    const std::string_view user = message->username;
    return user.size() == ufrag_.size() + 1 + remote_ufrag_.size() && user.starts_with(ufrag_) &&
           user[ufrag_.size()] == ':' && user.ends_with(remote_ufrag_) && stun::integrity_matches(*message, pwd_);
  }
  return message->type == stun::kBindingSuccess && stun::integrity_matches(*message, remote_pwd_);
}

void IceTransport::close() {
  watch_consent(false);
  if (resume_) {
    g_source_destroy(resume_);
    g_source_unref(resume_);
    resume_ = nullptr;
  }
  probe_timer_.cancel();
  probes_.clear();
  discovering_ = false;
  watch_arrivals(false);
  sockets_.clear();
  if (!agent_) return;
  g_signal_handlers_disconnect_by_data(agent_, this);
  nice_agent_attach_recv(agent_, stream_, 1, context_, nullptr, nullptr);
  nice_agent_remove_stream(agent_, stream_);
  nice_agent_close_async(agent_, unref_after_close, new Closing{loop_, context_});  // takes over our reference
  agent_ = nullptr;
  context_ = nullptr;
  queue_.clear();
}

void IceTransport::on_gathering_done_cb(NiceAgent*, unsigned, void* self) {
  auto* ice = static_cast<IceTransport*>(self);
  ice->host_done_ = true;
  ice->maybe_gathering_done();
}

void IceTransport::on_state_cb(NiceAgent*, unsigned, unsigned, unsigned state, void* self) {
  auto* ice = static_cast<IceTransport*>(self);
  switch (static_cast<NiceComponentState>(state)) {
    case NICE_COMPONENT_STATE_CONNECTING:
      ice->callbacks_.on_state(IceState::Checking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      ice->selected_ = true;
      ice->flush_queue();
      ice->callbacks_.on_state(IceState::Connected);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      ice->callbacks_.on_state(IceState::Failed);
      break;
    default:
      // The initial "disconnected" and "gathering" say nothing about the peer.
      break;
  }
}

void IceTransport::on_recv_cb(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
  auto* ice = static_cast<IceTransport*>(self);
  // This runs inside the dispatch of libnice's socket source.
  if (GSource* source = g_main_current_source(); source && !g_source_get_can_recurse(source)) {
    allow_recursion(source);
  }
  // libnice reads a socket until it is empty. A peer that keeps it full (one sending as
  // fast as we answer) would hold the loop in this one dispatch for as long as it
  // likes, while every other peer on the loop and every timer, this peer's consent
  // checks included, waits: after a few reads the socket waits for the next turn. Before
  // the delivery, which may close this transport.
  if (const auto dispatch = Loop::dispatches(); dispatch != ice->read_dispatch_) {
    ice->read_dispatch_ = dispatch;
    ice->reads_ = 0;
  }
  if (++ice->reads_ >= kReadsPerTurn) ice->pause_reading();
  ice->callbacks_.on_data({reinterpret_cast<const std::uint8_t*>(buf), len});
}

// Without a receive callback libnice stops reading (the datagrams wait in the socket)
// and leaves its read loop; the callback comes back from the agent's context, after
// the loop has served everything else that was due.
void IceTransport::pause_reading() {
  if (resume_ || !agent_) return;
  nice_agent_attach_recv(agent_, stream_, 1, context_, nullptr, nullptr);
  resume_ = g_idle_source_new();
  g_source_set_priority(resume_, G_PRIORITY_DEFAULT);
  g_source_set_callback(resume_, resume_reading, this, nullptr);
  g_source_attach(resume_, context_);
}

int IceTransport::resume_reading(void* self) {
  auto* ice = static_cast<IceTransport*>(self);
  g_source_unref(ice->resume_);
  ice->resume_ = nullptr;
  nice_agent_attach_recv(ice->agent_, ice->stream_, 1, ice->context_, on_recv_cb, ice);
  return G_SOURCE_REMOVE;
}

}  // namespace platform::rtc::detail
