#pragma once
// A peer connection answering a remote offer.
//
// Asynchronous operations complete on the awaiting coroutine's executor and honour
// Asio per-operation cancellation (a cancelled wait completes at once; the stack
// finishes or drops the work on its own). Handlers run on the stack's loop thread,
// never while the stack holds a lock of its own, and must not block; registering one
// replaces the previous one. State reads are safe from any thread.
//
// Dropping the last reference without close() still tears the connection down and
// frees its sockets.

#include "rtc/data_channel.hpp"
#include "rtc/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace platform::rtc {

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Every channel the remote side announces, before its first message is delivered.
  virtual void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;
  virtual void on_connection_state_change(std::function<void(PeerConnectionState)> handler) = 0;
  virtual void on_ice_gathering_state_change(std::function<void(IceGatheringState)> handler) = 0;

  // An offer with a usable data-channel section; anything else fails with a display text.
  virtual boost::asio::awaitable<Result<void>> set_remote_description(SessionDescription offer) = 0;
  virtual boost::asio::awaitable<Result<SessionDescription>> create_answer() = 0;
  // Starts gathering local candidates.
  virtual boost::asio::awaitable<Result<void>> set_local_description(SessionDescription answer) = 0;

  virtual IceGatheringState ice_gathering_state() const = 0;
  virtual PeerConnectionState connection_state() const = 0;
  // The local description with the candidates gathered so far.
  virtual std::optional<SessionDescription> local_description() const = 0;

  // Idempotent; finishes in bounded time without waiting on the peer. Delivers Closed
  // to the registered state handler once, then clears every handler.
  virtual boost::asio::awaitable<Result<void>> close() = 0;
};

}  // namespace platform::rtc
