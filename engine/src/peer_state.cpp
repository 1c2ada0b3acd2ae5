/*
 * Ties a peer connection's lifecycle to the connection table. The handler returned by
 * on_peer_state_change logs every state change. On Failed or Closed it spawns
 * cleanup_peer_connection through the runtime hop, which removes the entry under the write lock.
 * Other states, Disconnected included, leave the entry to the periodic sweep.
 */
#include "engine/peer_state.hpp"

namespace engine {

namespace rtc = platform::rtc;

std::function<void(rtc::PeerConnectionState)> on_peer_state_change(std::shared_ptr<const RuntimeHop> hop,
                                                                   std::shared_ptr<const EngineState> engine,
                                                                   std::string connection_id, std::string client_ip) {
  return [hop = std::move(hop), engine = std::move(engine), id = std::move(connection_id),
          ip = std::move(client_ip)](rtc::PeerConnectionState state) {
    engine->client_lines->info(ip, "Peer Connection State ({}): {}", id, rtc::to_string(state));
    if (state == rtc::PeerConnectionState::Failed || state == rtc::PeerConnectionState::Closed) {
      hop->spawn(cleanup_peer_connection(engine, id, ip));
    }
  };
}

boost::asio::awaitable<void> cleanup_peer_connection(std::shared_ptr<const EngineState> engine,
                                                     std::string connection_id, std::string client_ip) {
  {
    auto table = co_await engine->connections->write();
    // remove returns nullopt for an id that is already gone, so running after the sweep, or twice,
    // changes nothing in the table and only logs.
    table->remove(connection_id);
  }
  engine->client_lines->info(client_ip, "Cleaned up PeerConnection: {}", connection_id);
}

}  // namespace engine
