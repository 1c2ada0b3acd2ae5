#pragma once
// What the engine does when a peer connection's state changes: it logs every change and
// takes a failed or closed connection out of the table (without closing it).

#include "engine/state.hpp"
#include "rtc/peer_connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace engine {

// The connection-state handler of the connection `connection_id`. It never waits: the
// removal runs as a detached task on `executor`.
std::function<void(platform::rtc::PeerConnectionState)> on_peer_state_change(boost::asio::any_io_executor executor,
                                                                             std::shared_ptr<const EngineState> engine,
                                                                             std::string connection_id);

// Removes the entry of `connection_id`, if there is one, and logs that it did.
boost::asio::awaitable<void> cleanup_peer_connection(std::shared_ptr<const EngineState> engine, std::string connection_id);

}  // namespace engine
