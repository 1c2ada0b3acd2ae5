#pragma once
// The signal that a peer connection's ICE gathering has completed.

#include "async/mutex.hpp"
#include "async/oneshot.hpp"
#include "engine/state.hpp"
#include "rtc/peer_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace engine {

// Holds the sender until the first party that sees gathering complete takes it.
using GatheringSlot = platform::async::Mutex<std::optional<platform::async::oneshot::Sender<platform::async::Unit>>>;

struct GatheringSignal {
  std::shared_ptr<GatheringSlot> slot;
  platform::async::oneshot::Receiver<platform::async::Unit> receiver;
};

// Takes the sender out of the slot, if it is still there, and sends on it.
boost::asio::awaitable<void> signal_gathering_complete(std::shared_ptr<GatheringSlot> slot);

// The gathering-state handler: on complete it fires the signal from a detached task
// through `hop`; it never waits and ignores every other state.
std::function<void(platform::rtc::IceGatheringState)> on_gathering_state(std::shared_ptr<const RuntimeHop> hop,
                                                                         std::shared_ptr<GatheringSlot> slot);

// Arms the signal on a peer connection whose local description is set: the handler is
// registered while gathering is still under way, and the signal fires at once when
// gathering has finished already (or finishes before the handler is in place).
boost::asio::awaitable<GatheringSignal> arm_gathering_signal(platform::rtc::PeerConnection& pc,
                                                             std::shared_ptr<const RuntimeHop> hop);

}  // namespace engine
