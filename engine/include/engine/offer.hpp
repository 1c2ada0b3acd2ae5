#pragma once
// Offer processing: one browser's SDP offer in, the answer of a new server-side peer
// connection (with its gathered candidates) and the connection id out.

#include "engine/connection_id.hpp"
#include "engine/offer_request.hpp"
#include "engine/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace engine {

// Longest accepted SDP text, in bytes.
inline constexpr std::size_t MAX_SDP_SIZE = 65536;

// The failure of the offer road: an HTTP status and a plain-text message.
struct OfferError {
  std::uint16_t status = 500;
  std::string message;
};

// A processed offer: the answer as the stack reports it at the end, and the connection id.
struct OfferAnswer {
  RTCSessionDescription answer;
  std::string pc_id;
};

using OfferResult = base::Result<OfferAnswer, OfferError>;

// Admits the offer against both connection limits, creates and negotiates its peer
// connection and waits at most `ice_gathering_timeout` for its candidates. Every
// refusal and failure is logged before it is returned. Cancelling the operation stops
// it at the wait where it stands; nothing is undone then.
boost::asio::awaitable<OfferResult> process_offer(std::shared_ptr<const EngineState> engine,
                                                  RTCSessionDescription offer, std::string client_ip);

// The same with the random source of the connection id given.
boost::asio::awaitable<OfferResult> process_offer(std::shared_ptr<const EngineState> engine,
                                                  RTCSessionDescription offer, std::string client_ip,
                                                  RandomSource random);

}  // namespace engine
