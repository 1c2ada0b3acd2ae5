#pragma once
// The background sweep that removes what no other path removes: reservations that never
// got a peer connection, dead or disconnected connections and, by age, stale ones. Also the
// removal of a failed offer's connection, once its peer connection was attached.

#include "async/wall_clock.hpp"
#include "engine/state.hpp"
#include "rtc/peer_connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace engine {

// A reservation older than this many whole seconds is removed.
inline constexpr std::uint64_t RESERVATION_MAX_AGE_SECS = 30;

// Sweeps every `periodic_cleanup_interval`, the first time at once; never ends by itself.
boost::asio::awaitable<void> run_periodic_cleanup(std::shared_ptr<const EngineState> engine);

// One sweep with `now` as the wall-clock reading. The removed peer connections are closed
// by detached tasks on the caller's executor.
boost::asio::awaitable<void> sweep_stale_connections(std::shared_ptr<const EngineState> engine,
                                                     platform::async::WallTime now);

// Closes a peer connection the sweep removed; a failure is logged.
boost::asio::awaitable<void> close_stale_peer_connection(std::shared_ptr<platform::rtc::PeerConnection> pc);

// Removes the entry of `connection_id`, if it is still there, then closes `pc` whatever
// was found; a failed close is logged.
boost::asio::awaitable<void> remove_and_close_connection(const std::shared_ptr<const EngineState>& engine,
                                                         const std::string& connection_id,
                                                         const std::shared_ptr<platform::rtc::PeerConnection>& pc);

}  // namespace engine
