#pragma once
// The engine's HTTP face: POST /webrtc/offer and GET /health.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/offer.hpp"
#include "engine/offer_request.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace engine {

// Success body of POST /webrtc/offer: the answer and the connection id.
struct OfferResponse {
  RTCSessionDescription sdp;
  std::string pc_id;
};

// What the offer endpoint calls for each offer: process_offer, or a stand-in in tests.
using OfferProcessor = std::function<boost::asio::awaitable<OfferResult>(std::shared_ptr<const EngineState>,
                                                                         RTCSessionDescription, std::string)>;

// Body of GET /health.
struct HealthResponse {
  std::string status;
  std::uint64_t total_connections = 0;
  std::uint64_t max_connections = 0;
  std::uint64_t uptime_seconds = 0;
};

// Compact JSON with the keys in field order. Throws when a text is not UTF-8.
std::string to_json(const RTCSessionDescription& description);
std::string to_json(const OfferResponse& response);
std::string to_json(const HealthResponse& response);

// The error's status with its message as the plain-text body.
platform::http::Response to_response(const OfferError& error);

// The address offer processing counts the client under: the peer's address, except that
// a loopback peer (127.0.0.0/8 or ::1) is taken at its word in "x-forwarded-for".
std::string client_ip(const platform::http::Endpoint& peer, const platform::http::Headers& headers);

// The body as an OfferRequest, or the rejection answer.
boost::asio::awaitable<base::Result<OfferRequest, platform::http::Response>> extract_offer_request(
    platform::http::Request& request);

boost::asio::awaitable<platform::http::Response> handle_offer(std::shared_ptr<const EngineState> engine,
                                                              OfferProcessor process, platform::http::Request& request);
boost::asio::awaitable<platform::http::Response> handle_health(std::shared_ptr<const EngineState> engine);

// POST /webrtc/offer to handle_offer (offers go to `process`) and GET /health to
// handle_health, both over the same engine state. The host adds its fallback and CORS.
platform::http::Router engine_router(std::shared_ptr<const EngineState> engine, OfferProcessor process);

inline platform::http::Router engine_router(std::shared_ptr<const EngineState> engine) {
  return engine_router(std::move(engine),
                       [](std::shared_ptr<const EngineState> e, RTCSessionDescription offer, std::string client_ip) {
                         return process_offer(std::move(e), std::move(offer), std::move(client_ip));
                       });
}

}  // namespace engine
