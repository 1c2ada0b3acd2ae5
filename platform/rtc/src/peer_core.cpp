/*
 * Drives one peer connection as the answering side, on its loop thread. The remote offer creates
 * the ICE transport, the liveness tracker and the DTLS transport; create_answer fixes the answer's
 * parameters; and set_local_description starts gathering and the connect timer. Datagrams flow
 * from ICE to DTLS to SCTP, which opens data channels, and every transport callback holds only a
 * weak reference, so a dropped core silences them. update_state derives the public state from
 * failed_, ice_started_, dtls_up_ and stale_, and closed_ freezes it. A STUN host name is resolved
 * asynchronously, with a timeout and a shared cache, while host candidates are gathered.
 */
#include "peer_core.hpp"

#include "rtc_log.hpp"
#include "log/guard.hpp"
#include "interfaces.hpp"

#include <random>

namespace platform::rtc::detail {
namespace {

namespace ip = boost::asio::ip;

// Most libwebrtc peers offer this; the answer uses it for its own SCTP port too.
constexpr std::uint16_t kLocalSctpPort = 5000;
// Resolving a STUN host name gets this long; host candidates are gathered meanwhile, and
// gathering is complete once the server is known and has answered, or is not.
constexpr unsigned kStunResolveTimeoutMs = 3000;
// A cached look-up, with or without an address, is reused for this long; after that a new peer
// resolves the name again.
constexpr auto kStunCacheTtl = std::chrono::seconds(60);

std::uint64_t random_session_id() {
  std::random_device rd;
  // Two draws are joined high and low into 64 bits; the mask clears the top two bits, so the id
  // stays below 2^62.
  return ((std::uint64_t(rd()) << 32) | rd()) & 0x3FFFFFFFFFFFFFFFull;
}

}  // namespace

void PeerCore::start() {
  // No STUN server configured: nothing to resolve and no server-reflexive candidates.
  if (!stun_) return;
  boost::system::error_code ec;
  auto address = ip::make_address(stun_->host, ec);
  if (!ec) {
    stun_address_ = address.to_string();
    return;
  }
  // A cached answer younger than kStunCacheTtl is taken as it is, even one with no address: 30 s
  // after a failed look-up, a new peer also goes without STUN.
  if (auto cached = api_->stun_names.find(stun_->host); cached && Clock::now() - cached->at < kStunCacheTtl) {
    stun_address_ = cached->address;
    return;
  }
  // resolving_ reaches gather() as stun_pending, so ICE knows a server may still come.
  resolving_ = true;
  cancellable_ = g_cancellable_new();
  // On timeout the look-up is cancelled, and resolve_timed_out_ lets on_resolved cache the
  // failure, which it does not do for a cancel from teardown.
  resolve_timer_.start(kStunResolveTimeoutMs, [this] {
    resolve_timed_out_ = true;
    g_cancellable_cancel(cancellable_);
    return false;
  });
  GResolver* resolver = g_resolver_get_default();
  // The callback gets a heap-allocated weak reference and takes ownership of it, so the look-up
  // does not keep the core alive.
  g_resolver_lookup_by_name_async(resolver, stun_->host.c_str(), cancellable_, on_resolved,
                                  new std::weak_ptr<PeerCore>(weak_from_this()));
  g_object_unref(resolver);
}

Result<void> PeerCore::set_remote_description(const SessionDescription& offer) {
  if (closed_) return base::unexpected("peer connection is closed");
  if (offer.type != SdpType::Offer) return base::unexpected("remote description must be an offer");
  if (offer_) return base::unexpected("remote description is already set");
  // A parse failure leaves offer_ unset, so a corrected offer may follow; once one is accepted,
  // any further offer is refused.
  auto parsed = sdp::parse_offer(offer.sdp);
  if (!parsed) return base::unexpected(parsed.error());
  offer_ = std::move(*parsed);

  std::weak_ptr<PeerCore> weak = weak_from_this();
  // Built in this order because the liveness tracker reads the ICE transport's local credentials
  // and taps its sockets, and DTLS sends through ICE.
  ice_ = std::make_unique<IceTransport>(loop_, IceCallbacks{
                                                   .on_gathering_done =
                                                       [weak] {
                                                         if (auto self = weak.lock()) self->on_gathering_done();
                                                       },
                                                   .on_state =
                                                       [weak](IceState s) {
                                                         if (auto self = weak.lock()) self->on_ice_state(s);
                                                       },
                                                   .on_data =
                                                       [weak](std::span<const std::uint8_t> d) {
                                                         if (auto self = weak.lock()) self->on_datagram(d);
                                                       },
                                               });
  ice_->set_remote_credentials(offer_->ice_ufrag, offer_->ice_pwd);
  liveness_ = std::make_unique<Liveness>(
      *ice_, ConsentWatch::Credentials{ice_->local_ufrag(), ice_->local_pwd(), offer_->ice_ufrag, offer_->ice_pwd},
      api_->timings,
      Liveness::Callbacks{
          .on_stale =
              [weak](bool stale) {
                if (auto self = weak.lock()) self->on_stale(stale);
              },
          .on_consent_lost =
              [weak] {
                if (auto self = weak.lock()) self->lose_consent();
              },
      });

  // actpass and active leave the DTLS client's part to the offerer.
  dtls_server_ = offer_->setup != sdp::Setup::Passive;
  dtls_ = std::make_unique<DtlsTransport>(api_->identity, offer_->fingerprint, dtls_server_,
                                          DtlsCallbacks{
                                              .send_datagram =
                                                  [weak](std::span<const std::uint8_t> d) {
                                                    if (auto self = weak.lock()) self->ice_->send(d);
                                                  },
                                              .on_connected =
                                                  [weak] {
                                                    if (auto self = weak.lock()) self->on_dtls_connected();
                                                  },
                                              .on_failed =
                                                  [weak](const std::string& why) {
                                                    if (auto self = weak.lock()) self->fail(why);
                                                  },
                                              .on_closed =
                                                  [weak] {
                                                    if (auto self = weak.lock()) self->peer_closed("DTLS close_notify");
                                                  },
                                              .on_data =
                                                  [weak](std::span<const std::uint8_t> d) {
                                                    if (auto self = weak.lock()) self->on_application_data(d);
                                                  },
                                          });
  return {};
}

// The parameters are kept so that every later rewrite of the answer carries the same credentials,
// fingerprint and session id; calling this again replaces them with a new session id.
Result<SessionDescription> PeerCore::create_answer() {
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
  // Written without candidates and not marked complete: gathering has not started yet.
  return SessionDescription{SdpType::Answer, sdp::write_answer(*offer_, *answer_params_, {}, false)};
}

Result<void> PeerCore::set_local_description(const SessionDescription& answer) {
  if (closed_) return base::unexpected("peer connection is closed");
  if (answer.type != SdpType::Answer) return base::unexpected("local description must be an answer");
  if (!answer_params_) return base::unexpected("cannot set a local description before creating an answer");
  if (local_set_) return base::unexpected("local description is already set");
  // Raised before the work, so a second call is refused even if gathering fails.
  local_set_ = true;
  update_local_description();

  // Gathering and Connecting are reported before gather() runs, so a failure inside it still moves
  // through them to Failed.
  set_gathering(IceGatheringState::Gathering);
  ice_started_ = true;
  update_state();
  std::weak_ptr<PeerCore> weak = weak_from_this();
  // Fires once and holds only a weak reference; with a connect_timeout of 10 s, DTLS not up 10 s
  // after this call fails the connection. DTLS coming up cancels it, as do fail and teardown.
  connect_timer_.start(static_cast<unsigned>(api_->timings.connect_timeout.count()), [weak] {
    if (auto self = weak.lock(); self && !self->dtls_up_) self->fail("ICE and DTLS did not connect in time");
    return false;
  });
  return gather();
}

// Bounded: tells the peer goodbye where it can, waits for nothing.
void PeerCore::close() {
  // Later calls, and calls after the peer closed or the core was dropped, do nothing.
  if (closed_) return;
  closed_ = true;
  // Closed is reported before the handlers are cleared, so the state handler hears it; drop()
  // skips this and tells no one.
  set_state(PeerConnectionState::Closed);
  handlers.clear();
  teardown();
}

// The last reference to the peer connection is gone: free everything, tell no one.
void PeerCore::drop() {
  handlers.clear();
  closed_ = true;
  teardown();
}

// The STUN server to ask, once its address is known.
std::optional<std::pair<std::string, std::uint16_t>> PeerCore::stun_server() const {
  if (!stun_address_) return std::nullopt;
  boost::system::error_code ec;
  if (ip::make_address(*stun_address_, ec).is_loopback()) {
    // It could only map each address to itself, a copy of a host candidate.
    rtc_log().debug("STUN server {} is on loopback; no server-reflexive candidates", *stun_address_);
    return std::nullopt;
  }
  // stun_address_ is set only when stun_ is, so the port is there.
  return std::pair{*stun_address_, stun_->port};
}

Result<void> PeerCore::gather() {
  // Tells a STUN answer that arrives later that gathering is running and the server must go to ICE
  // directly.
  gathered_ = true;
  // The plan chooses the sockets among the filtered interfaces and, with a NAT address, what host
  // candidates advertise.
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
    // The answer is written complete and gathering reported Complete before the failure, so no one
    // waits on candidates that will not come.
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
  // If gathering completed inside gather(), on_gathering_done has already written the complete
  // description; writing it again here would mark it incomplete.
  if (gathering.load() != IceGatheringState::Complete) update_local_description();
  return {};
}

void PeerCore::on_resolved(GObject* resolver, GAsyncResult* result, gpointer data) noexcept {
  platform::log::guard(rtc_log(), "the STUN server's name look-up", [&] {
    // Takes back the weak reference allocated in start(), so it is freed on every path.
    std::unique_ptr<std::weak_ptr<PeerCore>> weak(static_cast<std::weak_ptr<PeerCore>*>(data));
    GError* error = nullptr;
    GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), result, &error);
    // A dropped core gets no update, but the addresses and the error are still freed below.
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
        rtc_log().warn("STUN server {} not resolved: {}", self->stun_->host,
                       error ? error->message : "no usable address");
      }
      // A lookup cut short by our own teardown says nothing about the name.
      bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      // Real answers and timeouts are cached, with or without an address; a cancel from teardown
      // is not.
      if (!cancelled || self->resolve_timed_out_) self->api_->stun_names.store(self->stun_->host, self->stun_address_);
      g_clear_object(&self->cancellable_);
      // With gathering already running the server goes to ICE now; otherwise gather() reads
      // stun_address_ itself later.
      if (self->gathered_ && !self->closed_ && self->ice_) self->ice_->discover(self->stun_server());
    }
    g_resolver_free_addresses(addresses);
    if (error) g_error_free(error);
  });
}

// Rebuilds the whole answer with every candidate so far; the copy under local_mutex_ is what
// local_description() returns to other threads, and without answer_params_ there is nothing to
// write.
void PeerCore::update_local_description(bool complete) {
  if (!answer_params_) return;
  std::vector<std::string> candidates = ice_ ? ice_->local_candidates() : std::vector<std::string>{};
  SessionDescription desc{SdpType::Answer, sdp::write_answer(*offer_, *answer_params_, candidates, complete)};
  std::lock_guard lock(local_mutex_);
  local_ = std::move(desc);
}

// The description is complete before anyone hears that gathering is.
void PeerCore::on_gathering_done() {
  update_local_description(true);
  set_gathering(IceGatheringState::Complete);
}

void PeerCore::on_ice_state(IceState s) {
  // Once DTLS is up, an ICE failure counts as lost consent, which passes through Disconnected
  // before Failed; before that the connection simply fails.
  if (s == IceState::Failed) {
    // Once connected, libnice fails only after 50 s without an answer to its checks.
    if (dtls_up_) {
      lose_consent();
    } else {
      fail("ICE failed");
    }
    return;
  }
  if (s == IceState::Connected) {
    liveness_->heard();
    // As DTLS client, the handshake starts the first time ICE connects; dtls_started_ keeps it to
    // once.
    if (!dtls_server_ && !dtls_started_) {
      dtls_started_ = true;
      dtls_->start();
    }
  }
  update_state();
}

void PeerCore::on_stale(bool stale) {
  stale_ = stale;
  update_state();
}

// RFC 7983: the first byte tells DTLS (20..63) from everything else; libnice has
// taken STUN (0..3) already, and no media is negotiated.
void PeerCore::on_datagram(std::span<const std::uint8_t> datagram) {
  liveness_->on_read();  // before the delivery, which may close everything
  // A first byte of 22 (a handshake record) goes to DTLS; 0..19 and 64..255 are dropped here.
  if (datagram.empty() || datagram[0] < 20 || datagram[0] > 63) return;
  if (dtls_) dtls_->receive(datagram);
}

void PeerCore::on_dtls_connected() {
  dtls_up_ = true;
  connect_timer_.cancel();
  // The aliasing pointer shares ownership of the whole core while pointing at its liveness, so a
  // tick keeps the core alive while it judges it.
  liveness_->start(std::shared_ptr<Liveness>(shared_from_this(), liveness_.get()));
  std::weak_ptr<PeerCore> weak = weak_from_this();
  // SCTP is created only now, over the established DTLS, on the loop's shared context.
  sctp_ = SctpTransport::create(loop_.context(),
                                SctpParameters{kLocalSctpPort, offer_->sctp_port, offer_->max_message_size},
                                SctpCallbacks{
                                    .send_packet =
                                        [weak](std::span<const std::uint8_t> p) {
                                          if (auto self = weak.lock(); self && self->dtls_) self->dtls_->send(p);
                                        },
                                    .on_channel =
                                        [weak](std::shared_ptr<DataChannel> channel) {
                                          if (auto self = weak.lock()) {
                                            if (auto handler = self->handlers.get(&Handlers::data_channel))
                                              handler(std::move(channel));
                                          }
                                        },
                                    .on_closed =
                                        [weak] {
                                          if (auto self = weak.lock()) self->peer_closed("SCTP association ended");
                                        },
                                });
  sctp_->start();
  update_state();
}

void PeerCore::on_application_data(std::span<const std::uint8_t> data) {
  liveness_->peer_sign();  // decrypted: only the peer can have made it
  if (sctp_) sctp_->receive_packet(data);
}

void PeerCore::lose_consent() {
  // The state goes to Disconnected first unless it is there already, then fail() moves it to
  // Failed.
  if (!stale_ && !failed_ && !closed_) {
    stale_ = true;
    update_state();
  }
  fail("ICE consent lost");
}

void PeerCore::fail(const std::string& why) {
  // Only the first failure counts, and none after close.
  if (failed_ || closed_) return;
  rtc_log().info("peer connection failed: {}", why);
  failed_ = true;
  connect_timer_.cancel();
  // Liveness stops judging, so no more stale or consent callbacks come from it.
  if (liveness_) liveness_->stop();
  update_state();
}

// The peer said goodbye: closed at once, rather than after the disconnected delay.
void PeerCore::peer_closed(const char* why) {
  if (closed_) return;
  rtc_log().debug("peer closed the connection: {}", why);
  closed_ = true;
  set_state(PeerConnectionState::Closed);
  handlers.clear();
  // Not from inside the transport that reported it.
  loop_.post([self = shared_from_this()] { self->teardown(); });
}

void PeerCore::teardown() {
  // Timers and the look-up are stopped first; then SCTP, DTLS and ICE close from the top down,
  // each over the layer below it; of the three, only sctp_ is released here.
  connect_timer_.cancel();
  if (liveness_) liveness_->stop();
  resolve_timer_.cancel();
  if (cancellable_) g_cancellable_cancel(cancellable_);
  g_clear_object(&cancellable_);
  if (sctp_) sctp_->close();
  if (dtls_) dtls_->close();
  if (ice_) ice_->close();
  sctp_.reset();
}

void PeerCore::update_state() {
  if (closed_) return;
  // Failed beats everything; before set_local_description the state is New; with DTLS up it is
  // Connected or Disconnected by stale_; otherwise Connecting.
  PeerConnectionState next = PeerConnectionState::Connecting;
  if (failed_) next = PeerConnectionState::Failed;
  else if (!ice_started_) next = PeerConnectionState::New;
  else if (dtls_up_) next = stale_ ? PeerConnectionState::Disconnected : PeerConnectionState::Connected;
  set_state(next);
}

void PeerCore::set_state(PeerConnectionState next) {
  // exchange keeps repeats silent: Connected followed by Connected calls the handler once.
  if (state.exchange(next) == next) return;
  if (auto handler = handlers.get(&Handlers::state)) handler(next);
}

void PeerCore::set_gathering(IceGatheringState next) {
  if (gathering.exchange(next) == next) return;
  if (auto handler = handlers.get(&Handlers::gathering)) handler(next);
}

}  // namespace platform::rtc::detail
