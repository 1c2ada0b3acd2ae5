#pragma once
// What the engine does when a peer connection's state changes: it logs every change and
// takes a failed or closed connection out of the table (without closing it).

#include "engine/state.hpp"
#include "rtc/peer_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace engine {

// The connection-state handler of the connection `connection_id` from `client_ip` (the
// address its lines are counted under). It never waits: the removal runs as a detached
// task through `hop`, and not at all once the hop is closed.
std::function<void(platform::rtc::PeerConnectionState)> on_peer_state_change(std::shared_ptr<const RuntimeHop> hop,
                                                                             std::shared_ptr<const EngineState> engine,
                                                                             std::string connection_id,
                                                                             std::string client_ip);

// Removes the entry of `connection_id`, if there is one, and logs that it did.
boost::asio::awaitable<void> cleanup_peer_connection(std::shared_ptr<const EngineState> engine,
                                                     std::string connection_id, std::string client_ip);

}  // namespace engine
