#include "engine/peer_state.hpp"

#include "engine_log.hpp"

namespace engine {

using detail::engine_log;
namespace rtc = platform::rtc;

std::function<void(rtc::PeerConnectionState)> on_peer_state_change(std::shared_ptr<const RuntimeHop> hop,
                                                                   std::shared_ptr<const EngineState> engine,
                                                                   std::string connection_id) {
  return [hop = std::move(hop), engine = std::move(engine),
          id = std::move(connection_id)](rtc::PeerConnectionState state) {
    engine_log().info("Peer Connection State ({}): {}", id, rtc::to_string(state));
    if (state == rtc::PeerConnectionState::Failed || state == rtc::PeerConnectionState::Closed) {
      hop->spawn(cleanup_peer_connection(engine, id));
    }
  };
}

boost::asio::awaitable<void> cleanup_peer_connection(std::shared_ptr<const EngineState> engine,
                                                     std::string connection_id) {
  {
    auto table = co_await engine->connections->write();
    table->remove(connection_id);
  }
  engine_log().info("Cleaned up PeerConnection: {}", connection_id);
}

}  // namespace engine
