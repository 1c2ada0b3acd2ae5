#pragma once
// A peer connection's state machine: SDP, ICE, DTLS and the SCTP association chained on
// the loop thread, the W3C connection states synthesised from them, and the STUN host
// name resolved meanwhile.

#include "dtls.hpp"
#include "handlers.hpp"
#include "ice.hpp"
#include "ice_server_url.hpp"
#include "liveness.hpp"
#include "loop.hpp"
#include "sctp_transport.hpp"
#include "sdp.hpp"
#include "stack.hpp"
#include "timer.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::rtc::detail {

// Everything below runs on its loop's thread, except the atomics, the handlers and the
// local-description snapshot.
class PeerCore : public std::enable_shared_from_this<PeerCore> {
 public:
  // Lives on the placement's loop.
  PeerCore(std::shared_ptr<const ApiShared> api, std::optional<IceServerUrl> stun,
           std::shared_ptr<Loop::Placement> placement)
      : placement_(std::move(placement)), loop_(placement_->loop()), api_(std::move(api)), stun_(std::move(stun)) {}

  Loop& loop() const { return loop_; }

  Handlers handlers;
  std::atomic<PeerConnectionState> state{PeerConnectionState::New};
  std::atomic<IceGatheringState> gathering{IceGatheringState::New};

  std::optional<SessionDescription> local_description() const {
    std::lock_guard lock(local_mutex_);
    return local_;
  }

  // Starts resolving a STUN host name at once, so gathering rarely waits for it.
  void start();
  Result<void> set_remote_description(const SessionDescription& offer);
  Result<SessionDescription> create_answer();
  Result<void> set_local_description(const SessionDescription& answer);
  // Bounded: tells the peer goodbye where it can, waits for nothing.
  void close();
  // The last reference to the peer connection is gone: free everything, tell no one.
  void drop();

 private:
  using Clock = std::chrono::steady_clock;

  // The STUN server to ask, once its address is known.
  std::optional<std::pair<std::string, std::uint16_t>> stun_server() const;
  Result<void> gather();
  static void on_resolved(GObject* resolver, GAsyncResult* result, gpointer data) noexcept;
  void update_local_description(bool complete = false);
  // The description is complete before anyone hears that gathering is.
  void on_gathering_done();
  void on_ice_state(IceState s);
  void on_datagram(std::span<const std::uint8_t> datagram);
  void on_dtls_connected();
  void on_application_data(std::span<const std::uint8_t> data);
  void on_stale(bool stale);
  // Disconnected first, whether or not the silence already reached that threshold, then failed.
  void lose_consent();
  void fail(const std::string& why);
  // The peer said goodbye: closed at once, rather than after the disconnected delay.
  void peer_closed(const char* why);
  void teardown();
  void update_state();
  void set_state(PeerConnectionState next);
  void set_gathering(IceGatheringState next);

  const std::shared_ptr<Loop::Placement> placement_;
  Loop& loop_;
  std::shared_ptr<const ApiShared> api_;
  std::optional<IceServerUrl> stun_;
  std::optional<std::string> stun_address_;
  GCancellable* cancellable_ = nullptr;
  bool resolving_ = false;
  bool resolve_timed_out_ = false;

  std::optional<sdp::Offer> offer_;
  std::optional<sdp::AnswerParams> answer_params_;
  std::unique_ptr<IceTransport> ice_;
  std::unique_ptr<Liveness> liveness_;  // over ice_
  std::unique_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;
  Timer connect_timer_, resolve_timer_;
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

}  // namespace platform::rtc::detail
