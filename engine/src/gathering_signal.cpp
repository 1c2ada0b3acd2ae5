/*
 * Turns the end of ICE candidate gathering on a peer connection into a one-shot value that a
 * coroutine can wait for. arm_gathering_signal makes the channel and keeps its sender in a shared,
 * lockable slot. It then either sends at once or registers a handler that spawns
 * signal_gathering_complete through the runtime hop. The sender is taken out of the slot under its
 * lock, so the first path to fire sends and any later path finds the slot empty.
 */
#include "engine/gathering_signal.hpp"

namespace engine {

namespace rtc = platform::rtc;
namespace async = platform::async;

namespace {

// New and Gathering are the only states in which completion is still to come; any other state
// counts as finished.
bool still_gathering(rtc::IceGatheringState state) {
  return state == rtc::IceGatheringState::New || state == rtc::IceGatheringState::Gathering;
}

}  // namespace

boost::asio::awaitable<void> signal_gathering_complete(std::shared_ptr<GatheringSlot> slot) {
  auto sender = co_await slot->lock();
  if (auto tx = std::exchange(*sender, std::nullopt)) {
    std::move(*tx).send(async::Unit{});  // a receiver that is gone drops it
  }
}

std::function<void(rtc::IceGatheringState)> on_gathering_state(std::shared_ptr<const RuntimeHop> hop,
                                                               std::shared_ptr<GatheringSlot> slot) {
  return [hop = std::move(hop), slot = std::move(slot)](rtc::IceGatheringState state) {
    // Only Complete fires the signal. If the hop is no longer alive, spawn drops the work and
    // nothing is sent.
    if (state == rtc::IceGatheringState::Complete) hop->spawn(signal_gathering_complete(slot));
  };
}

boost::asio::awaitable<GatheringSignal> arm_gathering_signal(rtc::PeerConnection& pc,
                                                             std::shared_ptr<const RuntimeHop> hop) {
  auto [tx, rx] = async::oneshot::channel<async::Unit>();
  GatheringSignal signal{std::make_shared<GatheringSlot>(std::move(tx)), std::move(rx)};
  if (still_gathering(pc.ice_gathering_state())) {
    pc.on_ice_gathering_state_change(on_gathering_state(std::move(hop), signal.slot));
    // A completion between the first reading and the registration reached no handler.
    if (!still_gathering(pc.ice_gathering_state())) co_await signal_gathering_complete(signal.slot);
  } else {
    co_await signal_gathering_complete(signal.slot);
  }
  co_return signal;
}

}  // namespace engine
