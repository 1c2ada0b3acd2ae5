#include "ice.hpp"

#include "rtc_log.hpp"
#include "log/guard.hpp"
#include "loop.hpp"
#include "usrsctp_runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace platform::rtc::detail {
namespace {

// Datagrams kept while no pair is selected yet (the peer's first DTLS flight can beat
// the triggered check that selects the pair).
constexpr std::size_t kMaxQueued = 64;

// RFC 8445 type preference of a server-reflexive candidate; local preference as high as it goes.
constexpr std::uint32_t kSrflxPriority = (100u << 24) | (65535u << 8) | 255u;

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
  const int result = local.ss_family == AF_INET6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &none, sizeof none)
                                                 : setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &none, sizeof none);
  if (result != 0) rtc_log().debug("ICE socket keeps its interface: {}", std::strerror(errno));
}

// The agent's context is left once the agent has finished closing on it.
struct Closing {
  Loop& loop;
  GMainContext* context;
};

void unref_after_close(GObject* agent, GAsyncResult*, gpointer data) noexcept {
  platform::log::guard(rtc_log(), "the ICE agent's close completion", [&] {
    std::unique_ptr<Closing> closing(static_cast<Closing*>(data));
    g_object_unref(agent);
    closing->loop.remove_context(closing->context);
    g_main_context_unref(closing->context);
  });
}

}  // namespace

IceTransport::IceTransport(Loop& loop, IceCallbacks callbacks) : loop_(loop), callbacks_(std::move(callbacks)) {
  context_ = loop_.add_context();
  GMainContext* ctx = context_;
  tap_ = std::make_unique<SocketTap>(ctx);
  discovery_ = std::make_unique<StunDiscovery>(*tap_, [this] { end_discovery(); });
  // Not libnice's consent freshness: libnice 0.1.21 sends each consent check once and gives
  // up 10 s after the last answer, so on a lossy link one lost answer in two ends a healthy
  // connection (0.1.22 waits 30 s; this can go once Debian ships it). Its keepalives as
  // connectivity checks send the same signed checks every 4-6 s and give up only after
  // 50 s; consent itself is kept above (liveness.hpp, RFC 7675 5.1).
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
      return base::unexpected("no free UDP port for ICE in " + std::to_string(settings.port_range->first) + "-" +
                              std::to_string(settings.port_range->second));
    }
    return base::unexpected("cannot open the ICE sockets");
  }
  find_sockets();
  if (settings.stun_server) discover(settings.stun_server);
  return {};
}

void IceTransport::discover(const std::optional<std::pair<std::string, std::uint16_t>>& server) {
  if (!agent_ || !discovering_ || discovery_->started()) return;
  if (!server || !discovery_->start(*server)) end_discovery();
}

void IceTransport::end_discovery() {
  discovery_->stop();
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
    std::string line = "candidate:" + std::string(c->foundation) + " " + std::to_string(c->component_id) + " udp " +
                       std::to_string(c->priority) + " " + address + " " +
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
  for (const auto& found : discovery_->found()) {
    std::pair<std::string, guint> key{found.address, found.port};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;  // no NAT on the way
    seen.push_back(std::move(key));
    lines.push_back("candidate:s" + std::to_string(found.index) + " 1 udp " + std::to_string(kSrflxPriority) + " " +
                    found.address + " " + std::to_string(found.port) + " typ srflx raddr " + found.base + " rport " +
                    std::to_string(found.base_port));
  }
  return lines;
}

void IceTransport::send(std::span<const std::uint8_t> datagram) {
  usrsctp_runtime::expect_unlocked("an ICE socket write");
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

// Each socket is unpinned from its interface before anything is sent from it, and shown to
// the tap.
void IceTransport::find_sockets() {
  GPtrArray* sockets = nice_agent_get_sockets(agent_, stream_, 1);
  if (!sockets) return;
  std::vector<int> fds;
  for (guint i = 0; i < sockets->len; ++i) {
    const int fd = g_socket_get_fd(static_cast<GSocket*>(g_ptr_array_index(sockets, i)));
    unpin_interface(fd);
    fds.push_back(fd);
  }
  g_ptr_array_unref(sockets);
  tap_->set_sockets(std::move(fds));
}

void IceTransport::set_receiving(bool on) {
  if (!agent_) return;
  nice_agent_attach_recv(agent_, stream_, 1, context_, on ? on_recv_cb : nullptr, on ? this : nullptr);
}

void IceTransport::close() {
  discovery_->stop();
  discovering_ = false;
  tap_->stop();
  if (!agent_) return;
  g_signal_handlers_disconnect_by_data(agent_, this);
  nice_agent_attach_recv(agent_, stream_, 1, context_, nullptr, nullptr);
  nice_agent_remove_stream(agent_, stream_);
  nice_agent_close_async(agent_, unref_after_close, new Closing{loop_, context_});  // takes over our reference
  agent_ = nullptr;
  context_ = nullptr;
  queue_.clear();
}

void IceTransport::on_gathering_done_cb(NiceAgent*, unsigned, void* self) noexcept {
  platform::log::guard(rtc_log(), "libnice's gathering-done signal", [&] {
    auto* ice = static_cast<IceTransport*>(self);
    ice->host_done_ = true;
    ice->maybe_gathering_done();
  });
}

void IceTransport::on_state_cb(NiceAgent*, unsigned, unsigned, unsigned state, void* self) noexcept {
  platform::log::guard(rtc_log(), "libnice's state signal", [&] {
    auto* ice = static_cast<IceTransport*>(self);
    switch (static_cast<NiceComponentState>(state)) {
      case NICE_COMPONENT_STATE_CONNECTING: ice->callbacks_.on_state(IceState::Checking); break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        ice->selected_ = true;
        ice->flush_queue();
        ice->callbacks_.on_state(IceState::Connected);
        break;
      case NICE_COMPONENT_STATE_FAILED: ice->callbacks_.on_state(IceState::Failed); break;
      default:
        // The initial "disconnected" and "gathering" say nothing about the peer.
        break;
    }
  });
}

void IceTransport::on_recv_cb(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) noexcept {
  platform::log::guard(rtc_log(), "libnice's receive callback", [&] {
    auto* ice = static_cast<IceTransport*>(self);
    // This runs inside the dispatch of libnice's socket source. GLib blocks a source while
    // it dispatches: it takes the source's descriptors out of the poll set and puts them
    // back afterwards, walking the list of every descriptor and waking the loop each time,
    // twice per datagram. That guards against a nested iteration dispatching the source
    // again; nothing on the loop thread iterates the loop, so socket sources skip it.
    if (GSource* source = g_main_current_source(); source && !g_source_get_can_recurse(source)) {
      g_source_set_can_recurse(source, TRUE);
    }
    ice->callbacks_.on_data({reinterpret_cast<const std::uint8_t*>(buf), len});
  });
}

}  // namespace platform::rtc::detail
