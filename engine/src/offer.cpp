/*
 * Turns a client's SDP offer into an answer, reserving a place in the connection table first and
 * giving it back on each failure path shown. process_offer checks the offer's size and type and
 * makes an id. Under the table's write lock it reserves against the total, per-address and pace
 * limits and the descriptor room. It then checks the offer, creates the peer connection and
 * attaches it to the reserved entry. After the remote and local descriptions are set, it waits up
 * to the configured timeout for ICE gathering and returns the local description with the
 * candidates gathered so far.
 */
#include "engine/offer.hpp"

#include "async/timeout.hpp"
#include "cancellation.hpp"
#include "engine/data_channel.hpp"
#include "engine/gathering_signal.hpp"
#include "engine/peer_state.hpp"
#include "engine/stale_cleanup.hpp"

#include <boost/asio/this_coro.hpp>

namespace engine {

namespace rtc = platform::rtc;
namespace async = platform::async;
namespace asio = boost::asio;

namespace {

// Wraps a status and message as the error side of OfferResult; the callers use 400 for bad input,
// 429 and 503 for limits, and 500 for internal failures.
OfferResult fail(std::uint16_t status, std::string message) {
  return base::unexpected(OfferError{status, std::move(message)});
}

// The stack's SdpType has the same members in the same order.
static_assert(static_cast<int>(rtc::SdpType::Unspecified) == static_cast<int>(SdpType::Unspecified) &&
              static_cast<int>(rtc::SdpType::Offer) == static_cast<int>(SdpType::offer) &&
              static_cast<int>(rtc::SdpType::Pranswer) == static_cast<int>(SdpType::pranswer) &&
              static_cast<int>(rtc::SdpType::Answer) == static_cast<int>(SdpType::answer) &&
              static_cast<int>(rtc::SdpType::Rollback) == static_cast<int>(SdpType::rollback));

// The static_assert above is what makes this cast keep the meaning of each value.
SdpType from_stack(rtc::SdpType type) { return static_cast<SdpType>(type); }

// Sets at most one ICE server, the STUN URL, with an empty username and credential; when STUN is
// disabled the configuration has no ICE server.
rtc::Configuration peer_configuration(const ServerConfig& config) {
  rtc::Configuration out;
  // Empty when the configured URL was unusable (logged at start).
  if (config.stun_enabled && !config.stun_url.empty()) {
    out.ice_servers.push_back(rtc::IceServer{{config.stun_url}, "", ""});
  }
  return out;
}

}  // namespace

asio::awaitable<OfferResult> process_offer(std::shared_ptr<const EngineState> engine, RTCSessionDescription offer,
                                           std::string client_ip) {
  // Passes a default-constructed RandomSource; the overload below falls back to
  // new_connection_id() without arguments whenever the source tests false.
  return process_offer(std::move(engine), std::move(offer), std::move(client_ip), RandomSource{});
}

asio::awaitable<OfferResult> process_offer(std::shared_ptr<const EngineState> engine, RTCSessionDescription offer,
                                           std::string client_ip, RandomSource random) {
  const ServerConfig& config = engine->config;
  const ClientLines log = engine->lines_of(client_ip);

  // Checked before anything is reserved, so an oversized or wrongly typed offer never takes a
  // table place.
  if (offer.sdp.size() > MAX_SDP_SIZE) {
    log.warn("SDP too large: {} bytes from {}", offer.sdp.size(), client_ip);
    co_return fail(400, "SDP exceeds maximum size");
  }
  if (offer.type != SdpType::offer) {
    // kSdpTypes is indexed by the enum's numeric value, so it needs an entry for every SdpType
    // value.
    log.warn("Received invalid SDP type: {}", kSdpTypes[static_cast<std::size_t>(offer.type)].title);
    co_return fail(400, "Invalid SDP type, expected 'offer'");
  }

  // A random source that cannot give the id's bytes fails this offer, not the server.
  auto id = random ? new_connection_id(random) : new_connection_id();
  if (!id) {
    log.error("Failed to generate connection id: {}", id.error());
    co_return fail(500, "Failed to create connection");
  }
  const std::string connection_id = std::move(*id);

  // Admission and reservation in one exclusive step: two offers never both take the
  // last place under either limit.
  {
    auto table = co_await engine->connections->write();
    // reserve checks the table-wide limit first, then the per-address count, then the per-address
    // pace; the refusal's reason picks the status below.
    auto reserved = table->reserve(connection_id, client_ip, config.max_connections, config.max_connections_per_ip);
    if (!reserved) {
      const auto& refused = reserved.error();
      if (refused.reason == Connections::Refusal::AtCapacity) {
        log.warn("Connection limit reached ({}/{})", refused.count, config.max_connections);
        co_return fail(503, "Server at capacity, try again later");
      }
      if (refused.reason == Connections::Refusal::AddressAtLimit) {
        log.warn("Per-IP connection limit reached for {} ({}/{})", client_ip, refused.count,
                 config.max_connections_per_ip);
        co_return fail(429, "Too many connections from your IP");
      }
      // Only the pace refusal is left here; its count is always 0, so the configured burst size is
      // logged instead.
      log.warn("Per-IP new connection rate reached for {} ({} at once, then one every {} ms)", client_ip,
               config.max_connections_per_ip, NEW_CONNECTION_INTERVAL.count());
      co_return fail(429, "Too many new connections from your IP, retry shortly");
    }
    // A peer connection past the descriptors' room would fail somewhere inside the stack,
    // or end the process: refused as a creation failure instead.
    const auto& room = engine->descriptors;
    // size() already includes this reservation. Example: with room.peers of 10, the tenth entry
    // passes and the eleventh is refused.
    if (table->size() > room.peers) {
      // unreserve also takes back the pace step that reserve added for this address.
      table->unreserve(connection_id);
      log.warn("File descriptor limit {} reached: room for {} peer connections of {} descriptors each", room.ceiling,
               room.peers, room.per_peer);
      co_return fail(500, "Failed to create connection");
    }
  }
  // Read after the limits, so that an offer no peer connection could take is answered as
  // before (a refusal by a limit first), but without one made; and outside the lock.
  if (auto answerable = engine->api->check_offer(offer.sdp); !answerable) {
    (co_await engine->connections->write())->unreserve(connection_id);
    log.error("Failed to set remote description ({}): {}", connection_id, answerable.error());
    co_return fail(400, "Invalid offer SDP");
  }

  auto created = engine->api->create_peer_connection(peer_configuration(config));
  if (!created) {
    log.error("Failed to create peer connection: {}", created.error());
    {
      auto table = co_await engine->connections->write();
      table->unreserve(connection_id);
    }
    co_return fail(500, "Failed to create connection");
  }
  std::shared_ptr<rtc::PeerConnection> pc = std::move(*created);
  log.info("New PeerConnection created: {} from IP: {}", connection_id, client_ip);

  SharedCounter channel_count;
  {
    auto table = co_await engine->connections->write();
    // Looked up again, because the lock was released while the offer was checked and the peer
    // connection was made.
    auto* entry = table->find(connection_id);
    if (!entry) {
      // The sweep took the reservation meanwhile; the peer connection dies unclosed.
      log.error("Connection metadata missing for {}", connection_id);
      co_return fail(500, "Internal state error");
    }
    // From here the table holds the peer connection, so the sweep judges this entry by its
    // connection state and the stale age instead of the reservation age.
    entry->peer_connection = pc;
    channel_count = entry->channel_count;
  }

  std::shared_ptr<const RuntimeHop> hop = engine->hop;
  // Without a configured hop, one is built on this coroutine's executor.
  if (!hop) hop = std::make_shared<RuntimeHop>(co_await asio::this_coro::executor);
  register_data_channel_handler(*pc, std::move(channel_count), log);
  pc->on_connection_state_change(on_peer_state_change(hop, engine, connection_id, client_ip));

  // Named, not a temporary in the co_await expression, which g++ 12 mishandles.
  rtc::SessionDescription remote{rtc::SdpType::Offer, std::move(offer.sdp)};
  auto remote_set = co_await pc->set_remote_description(std::move(remote));
  if (!remote_set) {
    // If the coroutine was cancelled during the await, it ends here with nothing logged and no
    // cleanup.
    co_await detail::stop_if_cancelled();
    log.error("Failed to set remote description ({}): {}", connection_id, remote_set.error());
    // The table entry is removed before the close, so the place is freed even if the close fails.
    co_await remove_and_close_connection(engine, connection_id, pc);
    co_return fail(400, "Invalid offer SDP");
  }
  auto answer = co_await pc->create_answer();
  if (!answer) {
    co_await detail::stop_if_cancelled();
    log.error("Failed to create answer ({}): {}", connection_id, answer.error());
    co_await remove_and_close_connection(engine, connection_id, pc);
    co_return fail(500, "Failed to create answer");
  }
  auto local_set = co_await pc->set_local_description(std::move(*answer));
  if (!local_set) {
    co_await detail::stop_if_cancelled();
    log.error("Failed to set local description ({}): {}", connection_id, local_set.error());
    co_await remove_and_close_connection(engine, connection_id, pc);
    co_return fail(500, "Failed to set local description");
  }

  // Arming can send at once when gathering has already ended, so a value may be waiting before any
  // wait starts.
  auto signal = co_await arm_gathering_signal(*pc, std::move(hop));
  // A value already there wins, even past the deadline.
  auto gathered = signal.receiver.try_recv();
  if (!gathered) {
    auto wait = signal.receiver.recv();
    // timeout yields nothing when the deadline passes; otherwise it yields the recv result, which
    // is itself empty when the sender was dropped without sending.
    auto waited = co_await async::timeout(config.ice_gathering_timeout, std::move(wait));
    if (waited) gathered = std::move(*waited);
  }
  // Resetting the receiver means a completion that arrives later finds it gone and is dropped.
  signal.receiver = {};
  if (!gathered) {
    log.warn("ICE gathering timeout for {} but continuing with gathered candidates", connection_id);
  } else if (!*gathered) {
    log.warn("ICE gathering channel closed for {}", connection_id);
    co_await remove_and_close_connection(engine, connection_id, pc);
    co_return fail(500, "ICE gathering failed");
  } else {
    log.info("ICE gathering complete for {}", connection_id);
  }

  // Read after the gathering wait, so the returned SDP carries every candidate gathered until
  // then.
  auto local = pc->local_description();
  if (!local) {
    log.error("Failed to get local description for {}", connection_id);
    co_await remove_and_close_connection(engine, connection_id, pc);
    co_return fail(500, "Failed to get local description");
  }
  log.info("Successfully created answer for {}", connection_id);
  // The entry stays in the table with its peer connection until the state handler or the sweep
  // removes it.
  co_return OfferAnswer{{from_stack(local->type), std::move(local->sdp)}, connection_id};
}

}  // namespace engine
