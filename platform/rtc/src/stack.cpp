// The API object and the peer connection: SDP, ICE, DTLS and the SCTP association
// chained on the loop thread, with the W3C connection states synthesised from them.
#include "stack.hpp"

#include "base/descriptors.hpp"

#include <fmt/format.h>

#include "dtls.hpp"
#include "glib_log.hpp"
#include "ice.hpp"
#include "ice_server_url.hpp"
#include "loop.hpp"
#include "loop_call.hpp"
#include "sctp_transport.hpp"
#include "sdp.hpp"

#include <gio/gio.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <unordered_map>

namespace platform::rtc::detail {
namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

// Most libwebrtc peers offer this; the answer uses it for its own SCTP port too.
constexpr std::uint16_t kLocalSctpPort = 5000;
// Resolving a STUN host name gets this long; host candidates are gathered meanwhile, and
// gathering is complete once the server is known and has answered, or is not.
constexpr unsigned kStunResolveTimeoutMs = 3000;
constexpr auto kStunCacheTtl = std::chrono::seconds(60);
constexpr unsigned kLivenessTickMs = 250;
// Left free beside a new peer connection's own descriptors, for what the process opens
// meanwhile (a resolver's socket, an accepted connection).
constexpr std::uint64_t kDescriptorSpare = 8;

std::vector<ip::address> local_addresses(const SettingEngine::AddressFilter& filter) {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP)) continue;
    ip::address address;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      address = ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
      auto v6 = ip::address_v6(bytes);
      if (v6.is_link_local()) continue;  // unusable without a scope id in SDP
      address = v6;
    } else {
      continue;
    }
    if (filter && !filter(address)) continue;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}

// Which addresses get a socket, and what the host candidates advertise. A socket whose
// candidate no client can reach costs a descriptor and, worse, a pair that a controlling
// peer may wait on before it nominates the good one.
struct GatheringPlan {
  std::vector<ip::address> bind;
  std::optional<std::string> rewrite;  // host candidates' address in the answer
};

GatheringPlan plan_gathering(const std::vector<ip::address>& interfaces, const std::optional<std::string>& nat) {
  GatheringPlan plan;
  std::optional<ip::address> advertised;
  if (nat) {
    boost::system::error_code ec;
    auto address = ip::make_address(*nat, ec);
    if (!ec) advertised = address;
  }
  if (advertised && std::find(interfaces.begin(), interfaces.end(), *advertised) != interfaces.end()) {
    // One of ours: only the socket bound to it can receive there.
    plan.bind.push_back(*advertised);
    return plan;
  }
  for (const auto& address : interfaces) {
    if (!address.is_loopback()) plan.bind.push_back(address);
  }
  if (advertised) {
    // A NAT in front maps its address to one of ours, which one we cannot tell.
    plan.rewrite = nat;
  } else if (plan.bind.empty()) {
    // Nothing but loopback: what it advertises is loopback, reachable from this machine.
    plan.bind = interfaces;
  }
  return plan;
}

std::uint64_t random_session_id() {
  std::random_device rd;
  return ((std::uint64_t(rd()) << 32) | rd()) & 0x3FFFFFFFFFFFFFFFull;
}

class PeerCore;

// One liveness tick for every connected peer connection: a timer each would wake the
// loop once per connection per tick, and each wake-up walks every source of the shared
// context the timers sit on.
// Loop thread only.
class LivenessTicker {
 public:
  static LivenessTicker& instance() {
    static auto* ticker = new LivenessTicker();  // lives as long as the loop thread
    return *ticker;
  }
  void add(const std::shared_ptr<PeerCore>& core);
  void remove(PeerCore* core);

 private:
  bool tick();
  std::unordered_map<PeerCore*, std::weak_ptr<PeerCore>> peers_;
  Timer timer_;
};

// What the user registered. Copied out under the lock and called without it.
struct Handlers {
  std::mutex mutex;
  std::function<void(std::shared_ptr<DataChannel>)> data_channel;
  std::function<void(PeerConnectionState)> state;
  std::function<void(IceGatheringState)> gathering;

  template <class F>
  F get(F Handlers::*slot) {
    std::lock_guard lock(mutex);
    return this->*slot;
  }
  template <class F>
  void set(F Handlers::*slot, F f) {
    std::lock_guard lock(mutex);
    this->*slot = std::move(f);
  }
  void clear() {
    std::lock_guard lock(mutex);
    data_channel = nullptr;
    state = nullptr;
    gathering = nullptr;
  }
};

// Everything below runs on the loop thread, except the atomics, the handlers and the
// local-description snapshot.
class PeerCore : public std::enable_shared_from_this<PeerCore> {
 public:
  PeerCore(std::shared_ptr<const ApiShared> api, std::optional<IceServerUrl> stun)
      : api_(std::move(api)), stun_(std::move(stun)) {}

  Handlers handlers;
  std::atomic<PeerConnectionState> state{PeerConnectionState::New};
  std::atomic<IceGatheringState> gathering{IceGatheringState::New};

  std::optional<SessionDescription> local_description() const {
    std::lock_guard lock(local_mutex_);
    return local_;
  }

  // Starts resolving a STUN host name at once, so gathering rarely waits for it.
  void start() {
    if (!stun_) return;
    boost::system::error_code ec;
    auto address = ip::make_address(stun_->host, ec);
    if (!ec) {
      stun_address_ = address.to_string();
      return;
    }
    if (auto cached = api_->stun_names.find(stun_->host); cached && Clock::now() - cached->at < kStunCacheTtl) {
      stun_address_ = cached->address;
      return;
    }
    resolving_ = true;
    cancellable_ = g_cancellable_new();
    resolve_timer_.start(kStunResolveTimeoutMs, [this] {
      resolve_timed_out_ = true;
      g_cancellable_cancel(cancellable_);
      return false;
    });
    GResolver* resolver = g_resolver_get_default();
    g_resolver_lookup_by_name_async(resolver, stun_->host.c_str(), cancellable_, on_resolved,
                                    new std::weak_ptr<PeerCore>(weak_from_this()));
    g_object_unref(resolver);
  }

  Result<void> set_remote_description(const SessionDescription& offer) {
    if (closed_) return base::unexpected("peer connection is closed");
    if (offer.type != SdpType::Offer) return base::unexpected("remote description must be an offer");
    if (offer_) return base::unexpected("remote description is already set");
    auto parsed = sdp::parse_offer(offer.sdp);
    if (!parsed) return base::unexpected(parsed.error());
    offer_ = std::move(*parsed);

    std::weak_ptr<PeerCore> weak = weak_from_this();
    ice_ = std::make_unique<IceTransport>(IceCallbacks{
        .on_gathering_done = [weak] { if (auto self = weak.lock()) self->on_gathering_done(); },
        .on_state = [weak](IceState s) { if (auto self = weak.lock()) self->on_ice_state(s); },
        .on_data = [weak](std::span<const std::uint8_t> d) { if (auto self = weak.lock()) self->on_datagram(d); },
        .on_activity = [weak] { if (auto self = weak.lock()) self->on_activity(); },
    });
    ice_->set_remote_credentials(offer_->ice_ufrag, offer_->ice_pwd);

    // actpass and active leave the DTLS client's part to the offerer.
    dtls_server_ = offer_->setup != sdp::Setup::Passive;
    dtls_ = std::make_unique<DtlsTransport>(
        api_->identity, offer_->fingerprint, dtls_server_,
        DtlsCallbacks{
            .send_datagram = [weak](std::span<const std::uint8_t> d) { if (auto self = weak.lock()) self->ice_->send(d); },
            .on_connected = [weak] { if (auto self = weak.lock()) self->on_dtls_connected(); },
            .on_failed = [weak](const std::string& why) { if (auto self = weak.lock()) self->fail(why); },
            .on_closed = [weak] { if (auto self = weak.lock()) self->peer_closed("DTLS close_notify"); },
            .on_data = [weak](std::span<const std::uint8_t> d) { if (auto self = weak.lock()) self->on_application_data(d); },
        });
    return {};
  }

  Result<SessionDescription> create_answer() {
    if (closed_) return base::unexpected("peer connection is closed");
    if (!offer_) return base::unexpected("cannot create an answer before the remote offer is set");
    answer_params_ = sdp::AnswerParams{
        .ice_ufrag = ice_->local_ufrag(),
        .ice_pwd = ice_->local_pwd(),
        .fingerprint_sha256 = api_->identity->fingerprint_sha256(),
        .setup = dtls_server_ ? sdp::Setup::Passive : sdp::Setup::Active,
        .session_id = random_session_id(),
        .sctp_port = kLocalSctpPort,
        .max_message_size = kLocalMaxMessageSize,
    };
    return SessionDescription{SdpType::Answer, sdp::write_answer(*offer_, *answer_params_, {}, false)};
  }

  Result<void> set_local_description(const SessionDescription& answer) {
    if (closed_) return base::unexpected("peer connection is closed");
    if (answer.type != SdpType::Answer) return base::unexpected("local description must be an answer");
    if (!answer_params_) return base::unexpected("cannot set a local description before creating an answer");
    if (local_set_) return base::unexpected("local description is already set");
    local_set_ = true;
    update_local_description();

    set_gathering(IceGatheringState::Gathering);
    ice_started_ = true;
    update_state();
    std::weak_ptr<PeerCore> weak = weak_from_this();
    connect_timer_.start(static_cast<unsigned>(api_->timings.connect_timeout.count()), [weak] {
      if (auto self = weak.lock(); self && !self->dtls_up_) self->fail("ICE and DTLS did not connect in time");
      return false;
    });
    return gather();
  }

  // Bounded: tells the peer goodbye where it can, waits for nothing.
  void close() {
    if (closed_) return;
    closed_ = true;
    set_state(PeerConnectionState::Closed);
    handlers.clear();
    teardown();
  }

  // The last reference to the peer connection is gone: free everything, tell no one.
  void drop() {
    handlers.clear();
    closed_ = true;
    teardown();
  }

 private:
  // The STUN server to ask, once its address is known.
  std::optional<std::pair<std::string, std::uint16_t>> stun_server() const {
    if (!stun_address_) return std::nullopt;
    boost::system::error_code ec;
    if (ip::make_address(*stun_address_, ec).is_loopback()) {
      // It could only map each address to itself, a copy of a host candidate.
      rtc_log().debug("STUN server {} is on loopback; no server-reflexive candidates", *stun_address_);
      return std::nullopt;
    }
    return std::pair{*stun_address_, stun_->port};
  }

  Result<void> gather() {
    gathered_ = true;
    auto plan = plan_gathering(local_addresses(api_->settings.ip_filter()), api_->nat_address);
    IceSettings settings{
        .local_addresses = std::move(plan.bind),
        .nat_address = std::move(plan.rewrite),
        .port_range = api_->settings.port_range(),
        .stun_server = stun_server(),
        .stun_pending = resolving_,
    };
    auto gathered = ice_->gather(settings);
    if (!gathered) {
      rtc_log().error("ICE gathering failed: {}", gathered.error());
      update_local_description(true);
      set_gathering(IceGatheringState::Complete);
      fail(gathered.error());
      return gathered;
    }
    if (offer_->skipped_candidates > 0) {
      rtc_log().debug("skipped {} of the offer's candidates (unusable addresses, or past the first {})",
                      offer_->skipped_candidates, sdp::kMaxCandidates);
    }
    ice_->add_remote_candidates(offer_->candidates);
    if (gathering.load() != IceGatheringState::Complete) update_local_description();
    return {};
  }

  static void on_resolved(GObject* resolver, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<PeerCore>> weak(static_cast<std::weak_ptr<PeerCore>*>(data));
    GError* error = nullptr;
    GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, &error);
    auto self = weak->lock();
    if (self) {
      self->resolve_timer_.cancel();
      self->resolving_ = false;
      for (GList* item = addresses; item && !self->stun_address_; item = item->next) {
        gchar* text = g_inet_address_to_string(G_INET_ADDRESS(item->data));
        boost::system::error_code ec;
        auto address = ip::make_address(text, ec);
        const auto& filter = self->api_->settings.ip_filter();
        if (!ec && (filter ? filter(address) : address.is_v4())) self->stun_address_ = text;
        g_free(text);
      }
      if (!self->stun_address_) {
        rtc_log().warn("STUN server {} not resolved: {}", self->stun_->host, error ? error->message : "no usable address");
      }
      // A lookup cut short by our own teardown says nothing about the name.
      bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      if (!cancelled || self->resolve_timed_out_) self->api_->stun_names.store(self->stun_->host, self->stun_address_);
      g_clear_object(&self->cancellable_);
      if (self->gathered_ && !self->closed_ && self->ice_) self->ice_->discover(self->stun_server());
    }
    g_resolver_free_addresses(addresses);
    if (error) g_error_free(error);
  }

  void update_local_description(bool complete = false) {
    if (!answer_params_) return;
    std::vector<std::string> candidates = ice_ ? ice_->local_candidates() : std::vector<std::string>{};
    SessionDescription desc{SdpType::Answer, sdp::write_answer(*offer_, *answer_params_, candidates, complete)};
    std::lock_guard lock(local_mutex_);
    local_ = std::move(desc);
  }

  // The description is complete before anyone hears that gathering is.
  void on_gathering_done() {
    update_local_description(true);
    set_gathering(IceGatheringState::Complete);
  }

  void on_ice_state(IceState s) {
    ice_state_ = s;
    if (s == IceState::Failed) {
      if (dtls_up_ && !stale_ && !failed_ && !closed_) {
        // Consent is lost only after the peer fell silent: say so first, whether or not
        // the silence already reached the disconnected threshold.
        stale_ = true;
        update_state();
      }
      fail(dtls_up_ ? "ICE consent lost" : "ICE failed");
      return;
    }
    if (s == IceState::Connected) {
      last_activity_ = Clock::now();
      if (!dtls_server_ && !dtls_started_) {
        dtls_started_ = true;
        dtls_->start();
      }
    }
    update_state();
  }

  void on_activity() {
    last_activity_ = Clock::now();
    if (stale_) {
      stale_ = false;
      if (ice_) ice_->watch_arrivals(false);
      update_state();
    }
  }

  // RFC 7983: the first byte tells DTLS (20..63) from everything else; libnice has
  // taken STUN (0..3) already, and no media is negotiated.
  void on_datagram(std::span<const std::uint8_t> datagram) {
    if (datagram.empty() || datagram[0] < 20 || datagram[0] > 63) return;
    if (dtls_) dtls_->receive(datagram);
  }

  void on_dtls_connected() {
    dtls_up_ = true;
    connect_timer_.cancel();
    last_activity_ = Clock::now();
    LivenessTicker::instance().add(shared_from_this());
    std::weak_ptr<PeerCore> weak = weak_from_this();
    sctp_ = SctpTransport::create(
        Loop::instance().context(),
        SctpParameters{kLocalSctpPort, offer_->sctp_port, offer_->max_message_size},
        SctpCallbacks{
            .send_packet = [weak](std::span<const std::uint8_t> p) { if (auto self = weak.lock(); self && self->dtls_) self->dtls_->send(p); },
            .on_channel = [weak](std::shared_ptr<DataChannel> channel) {
              if (auto self = weak.lock()) {
                if (auto handler = self->handlers.get(&Handlers::data_channel)) handler(std::move(channel));
              }
            },
            .on_connected = [] {},
            .on_closed = [weak] { if (auto self = weak.lock()) self->peer_closed("SCTP association ended"); },
        });
    sctp_->start();
    update_state();
  }

  void on_application_data(std::span<const std::uint8_t> data) {
    if (sctp_) sctp_->receive_packet(data);
  }

  friend class LivenessTicker;
  void check_liveness() {
    if (auto arrived = ice_ ? ice_->last_arrival() : std::nullopt; arrived && *arrived > last_activity_) {
      last_activity_ = *arrived;
    }
    bool stale = Clock::now() - last_activity_ > api_->timings.disconnected_after;
    if (stale != stale_) {
      stale_ = stale;
      // Disconnected: the next datagram, whatever it is, brings the connection back at once.
      if (ice_) ice_->watch_arrivals(stale_);
      update_state();
    }
  }

  void fail(const std::string& why) {
    if (failed_ || closed_) return;
    rtc_log().info("peer connection failed: {}", why);
    failed_ = true;
    connect_timer_.cancel();
    LivenessTicker::instance().remove(this);
    update_state();
  }

  // The peer said goodbye: closed at once, rather than after the disconnected delay.
  void peer_closed(const char* why) {
    if (closed_) return;
    rtc_log().debug("peer closed the connection: {}", why);
    closed_ = true;
    set_state(PeerConnectionState::Closed);
    handlers.clear();
    // Not from inside the transport that reported it.
    Loop::instance().post([self = shared_from_this()] { self->teardown(); });
  }

  void teardown() {
    connect_timer_.cancel();
    LivenessTicker::instance().remove(this);
    resolve_timer_.cancel();
    if (cancellable_) g_cancellable_cancel(cancellable_);
    g_clear_object(&cancellable_);
    if (sctp_) sctp_->close();
    if (dtls_) dtls_->close();
    if (ice_) ice_->close();
    sctp_.reset();
  }

  void update_state() {
    if (closed_) return;
    PeerConnectionState next = PeerConnectionState::Connecting;
    if (failed_) next = PeerConnectionState::Failed;
    else if (!ice_started_) next = PeerConnectionState::New;
    else if (dtls_up_) next = stale_ ? PeerConnectionState::Disconnected : PeerConnectionState::Connected;
    set_state(next);
  }

  void set_state(PeerConnectionState next) {
    if (state.exchange(next) == next) return;
    if (auto handler = handlers.get(&Handlers::state)) handler(next);
  }

  void set_gathering(IceGatheringState next) {
    if (gathering.exchange(next) == next) return;
    if (auto handler = handlers.get(&Handlers::gathering)) handler(next);
  }

  std::shared_ptr<const ApiShared> api_;
  std::optional<IceServerUrl> stun_;
  std::optional<std::string> stun_address_;
  GCancellable* cancellable_ = nullptr;
  bool resolving_ = false;
  bool resolve_timed_out_ = false;

  std::optional<sdp::Offer> offer_;
  std::optional<sdp::AnswerParams> answer_params_;
  std::unique_ptr<IceTransport> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;
  Timer connect_timer_, resolve_timer_;
  Clock::time_point last_activity_ = Clock::now();
  IceState ice_state_ = IceState::Idle;
  bool dtls_server_ = true;
  bool dtls_started_ = false;
  bool dtls_up_ = false;
  bool ice_started_ = false;
  bool local_set_ = false;
  bool gathered_ = false;
  bool stale_ = false;
  bool failed_ = false;
  bool closed_ = false;

  mutable std::mutex local_mutex_;
  std::optional<SessionDescription> local_;
};

void LivenessTicker::add(const std::shared_ptr<PeerCore>& core) {
  peers_[core.get()] = core;
  if (!timer_.active()) timer_.start(kLivenessTickMs, [this] { return tick(); });
}

void LivenessTicker::remove(PeerCore* core) {
  if (peers_.erase(core) > 0 && peers_.empty()) timer_.cancel();
}

bool LivenessTicker::tick() {
  // A state handler may close or drop any connection, this one or another.
  std::vector<std::shared_ptr<PeerCore>> live;
  live.reserve(peers_.size());
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (auto core = it->second.lock()) {
      live.push_back(std::move(core));
      ++it;
    } else {
      it = peers_.erase(it);
    }
  }
  for (auto& core : live) {
    if (peers_.count(core.get()) > 0) core->check_liveness();
  }
  return !peers_.empty();
}

class PeerConnectionImpl final : public PeerConnection {
 public:
  explicit PeerConnectionImpl(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}
  ~PeerConnectionImpl() override {
    core_->handlers.clear();
    Loop::instance().post([core = std::move(core_)] { core->drop(); });
  }

  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    core_->handlers.set(&Handlers::data_channel, std::move(handler));
  }
  void on_connection_state_change(std::function<void(PeerConnectionState)> handler) override {
    core_->handlers.set(&Handlers::state, std::move(handler));
  }
  void on_ice_gathering_state_change(std::function<void(IceGatheringState)> handler) override {
    core_->handlers.set(&Handlers::gathering, std::move(handler));
  }

  boost::asio::awaitable<Result<void>> set_remote_description(SessionDescription offer) override {
    return call_on_loop<void>([core = core_, offer = std::move(offer)] { return core->set_remote_description(offer); });
  }
  boost::asio::awaitable<Result<SessionDescription>> create_answer() override {
    return call_on_loop<SessionDescription>([core = core_] { return core->create_answer(); });
  }
  boost::asio::awaitable<Result<void>> set_local_description(SessionDescription answer) override {
    return call_on_loop<void>([core = core_, answer = std::move(answer)] { return core->set_local_description(answer); });
  }
  IceGatheringState ice_gathering_state() const override { return core_->gathering.load(); }
  PeerConnectionState connection_state() const override { return core_->state.load(); }
  std::optional<SessionDescription> local_description() const override { return core_->local_description(); }
  boost::asio::awaitable<Result<void>> close() override {
    return call_on_loop<void>([core = core_]() -> Result<void> {
      core->close();
      return {};
    });
  }

 private:
  std::shared_ptr<PeerCore> core_;
};

class ApiImpl final : public Api {
 public:
  explicit ApiImpl(std::shared_ptr<const ApiShared> shared) : shared_(std::move(shared)) {}

  Result<std::shared_ptr<PeerConnection>> create_peer_connection(const Configuration& config) override {
    std::optional<IceServerUrl> stun;
    for (const auto& server : config.ice_servers) {
      for (const auto& text : server.urls) {
        auto url = parse_ice_server_url(text);
        if (!url) return base::unexpected(url.error());
        if (url->scheme != IceServerUrl::Scheme::Stun) {
          rtc_log().warn("ICE server {} ignored: relayed candidates are not supported", text);
        } else if (!stun) {
          stun = std::move(*url);  // libnice takes one STUN server
        }
      }
    }
    // GLib aborts the process when it cannot make a context's wake-up descriptor: refuse
    // the peer connection while there is still room to say so.
    if (const auto ceiling = base::descriptor_ceiling(); ceiling > 0) {
      const auto need = descriptors_per_peer(), open = base::open_descriptors();
      if (open + need + kDescriptorSpare > ceiling) {
        return base::unexpected(fmt::format("file descriptor limit {} reached: {} open, a peer connection needs {}",
                                            ceiling, open, need));
      }
    }
    auto core = std::make_shared<PeerCore>(shared_, std::move(stun));
    Loop::instance().post([core] { core->start(); });
    return std::shared_ptr<PeerConnection>(std::make_shared<PeerConnectionImpl>(std::move(core)));
  }

  // Two event descriptors (the agent's context wake-up, and one the agent makes itself;
  // counted in /proc) and one socket per address gathering binds.
  std::size_t descriptors_per_peer() const override {
    return 2 + plan_gathering(local_addresses(shared_->settings.ip_filter()), shared_->nat_address).bind.size();
  }

 private:
  std::shared_ptr<const ApiShared> shared_;
};

}  // namespace

std::optional<StunNameCache::Entry> StunNameCache::find(const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void StunNameCache::store(const std::string& host, std::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  entries_[host] = Entry{std::move(address), std::chrono::steady_clock::now()};
}

Result<std::shared_ptr<Api>> make_api_with_timings(MediaEngine media, InterceptorRegistry interceptors,
                                                   SettingEngine settings, StateTimings timings) {
  Loop::instance();  // starts the loop and routes GLib's logging
  auto shared = std::make_shared<ApiShared>();
  if (!settings.nat_1to1_ips().empty()) {
    if (settings.nat_1to1_candidate_type() != CandidateType::Host) {
      return base::unexpected("NAT 1-to-1 addresses are supported for host candidates only");
    }
    const std::string& text = settings.nat_1to1_ips().front();
    boost::system::error_code ec;
    ip::make_address(text, ec);
    if (ec) {
      rtc_log().warn("NAT 1-to-1 address {} is not an IP address; host candidates keep their own", text);
    } else {
      shared->nat_address = text;
    }
    if (settings.nat_1to1_ips().size() > 1) rtc_log().warn("only the first NAT 1-to-1 address is used");
  }
  auto identity = DtlsIdentity::generate();
  if (!identity) return base::unexpected(identity.error());
  shared->identity = std::move(*identity);
  shared->media = std::move(media);
  shared->interceptors = std::move(interceptors);
  shared->settings = std::move(settings);
  shared->timings = timings;
  return std::shared_ptr<Api>(std::make_shared<ApiImpl>(std::move(shared)));
}

}  // namespace platform::rtc::detail

namespace platform::rtc {

Result<std::shared_ptr<Api>> make_api(MediaEngine media, InterceptorRegistry interceptors, SettingEngine settings) {
  return detail::make_api_with_timings(std::move(media), std::move(interceptors), std::move(settings), {});
}

}  // namespace platform::rtc
