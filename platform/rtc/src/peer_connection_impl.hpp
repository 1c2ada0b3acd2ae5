#pragma once
// The public peer connection over its core: setters and snapshots from any thread, the
// rest hopped onto the loop.

#include "peer_core.hpp"
#include "rtc/peer_connection.hpp"

#include <memory>

namespace platform::rtc::detail {

std::shared_ptr<PeerConnection> make_peer_connection(std::shared_ptr<PeerCore> core);

}  // namespace platform::rtc::detail
