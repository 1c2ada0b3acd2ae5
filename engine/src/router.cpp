/*
 * Maps the engine's two HTTP routes to handlers and writes their JSON replies. POST /webrtc/offer
 * reads the peer address and body, works out the client's address, and runs the offer processor
 * under an overall deadline. Its answer or OfferError becomes the response. GET /health reads the
 * table size and uptime under a read lock. Descriptions and offer responses go through nlohmann's
 * ordered writer, so keys keep insertion order, while the health body is built by hand.
 */
#include "engine/router.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <exception>

#include "async/duration.hpp"
#include "async/timeout.hpp"
#include "async/wall_clock.hpp"
#include "engine/state.hpp"
#include "http/json_body.hpp"

namespace engine {
namespace {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

Json description_json(const RTCSessionDescription& d) {
  Json j;
  j["type"] = std::string(to_string(d.type));
  j["sdp"] = d.sdp;
  return j;
}

bool is_loopback(const http::Endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

// Maps the reader's error onto the HTTP layer's kinds, so a syntax fault and well-formed JSON with
// wrong data stay distinct.
base::Result<OfferRequest, http::JsonError> read_body(std::string_view body) {
  auto request = read_offer_request(body);
  if (request) return std::move(*request);
  auto& e = request.error();
  return base::unexpected(
      http::JsonError{e.syntax ? http::JsonError::Kind::Syntax : http::JsonError::Kind::Data, std::move(e.detail)});
}

// A text that needs no escaping goes out as it is; anything else through the JSON writer.
void append_json_string(std::string& out, const std::string& text) {
  bool plain = true;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Control bytes, non-ASCII bytes, the quote and the backslash need escaping; a single one
    // sends the whole text through the JSON writer. Example: "healthy" goes out as it is.
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += Json(text).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_member(std::string& out, std::string_view key, std::uint64_t value) {
  // Twenty characters hold the largest uint64, 18446744073709551615, so to_chars always has room.
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out += key;
  out.append(digits, end);
}

}  // namespace

std::string to_json(const RTCSessionDescription& description) { return description_json(description).dump(); }

std::string to_json(const OfferResponse& response) {
  Json j;
  j["sdp"] = description_json(response.sdp);
  j["pc_id"] = response.pc_id;
  return j.dump();
}

// Builds, for example,
// {"status":"healthy","total_connections":3,"max_connections":100,"uptime_seconds":42}; each
// appended key carries its own leading comma.
std::string to_json(const HealthResponse& response) {
  // Written by hand: it is answered on every poll, and a general writer costs more than
  // the rest of the request's own work.
  std::string out;
  out.reserve(128);
  out += R"({"status":)";
  append_json_string(out, response.status);
  append_member(out, R"(,"total_connections":)", response.total_connections);
  append_member(out, R"(,"max_connections":)", response.max_connections);
  append_member(out, R"(,"uptime_seconds":)", response.uptime_seconds);
  out += '}';
  return out;
}

http::Response to_response(const OfferError& error) {
  return http::text(static_cast<http::Status>(error.status), error.message);
}

std::string client_ip(const http::Endpoint& peer, const http::Headers& headers) {
  std::string own = peer.address().to_string();
  // x-forwarded-for is used only when the peer is loopback; any other peer is identified by its
  // own socket address.
  if (!is_loopback(peer)) return own;
  auto forwarded = headers.find("x-forwarded-for");
  if (forwarded == headers.end()) return own;
  std::string_view value = forwarded->value();
  // A header with any byte outside printable ASCII or tab is ignored entirely, and the peer's own
  // address is used.
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return own;
  }
  value = value.substr(0, value.find(','));
  auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string();
  auto last = value.find_last_not_of(" \t");
  return std::string(value.substr(first, last - first + 1));
}

boost::asio::awaitable<base::Result<OfferRequest, http::Response>> extract_offer_request(http::Request& request) {
  co_return co_await http::read_json<OfferRequest>(request, read_body);
}

boost::asio::awaitable<http::Response> handle_offer(std::shared_ptr<const EngineState> engine, OfferProcessor process,
                                                    http::Request& request) {
  auto peer = http::peer_address(request);
  if (!peer) co_return std::move(peer.error());
  // The headers are taken before the body is read, because client_ip needs them afterwards.
  const http::Headers headers = request.headers();
  auto offer = co_await extract_offer_request(request);
  if (!offer) co_return std::move(offer.error());

  std::string ip = client_ip(*peer, headers);
  const ClientLines log = engine->lines_of(ip);
  // The deadline counts from here: reading the body is not part of the processing.
  auto deadline = platform::async::deadline_after(engine->config.overall_request_timeout);
  // The result has two levels: an empty outer value means the deadline passed first, and otherwise
  // it holds the processor's OfferResult. Both levels are checked below.
  auto outcome = co_await platform::async::timeout_at(deadline, process(engine, std::move(offer->sdp), std::move(ip)));
  if (!outcome) {
    log.error("Overall request timeout exceeded");
    co_return to_response(OfferError{408, "Request processing timed out"});
  }
  if (!*outcome) co_return to_response(outcome->error());
  // If building or serialising the reply throws, the result is a 500 carrying the exception's
  // message.
  try {
    auto& answer = outcome->value();
    OfferResponse response{std::move(answer.answer), std::move(answer.pc_id)};
    co_return http::json(http::Status::ok, to_json(response));
  } catch (const std::exception& e) {
    co_return http::text(http::Status::internal_server_error, e.what());
  }
}

boost::asio::awaitable<http::Response> handle_health(std::shared_ptr<const EngineState> engine) {
  // Both values are read inside the lock's block. Uptime counts whole seconds, with the fraction
  // dropped.
  std::uint64_t total, uptime;
  {
    auto table = co_await engine->connections->read();
    total = table->size();
    auto up = platform::async::elapsed_since(engine->start_time, platform::async::wall_now());
    uptime = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  }
  co_return http::json(http::Status::ok,
                       to_json(HealthResponse{"healthy", total, engine->config.max_connections, uptime}));
}

http::Router engine_router(std::shared_ptr<const EngineState> engine, OfferProcessor process) {
  // The processor is held once in a shared const object, so every call of the route uses that same
  // instance.
  auto shared_process = std::make_shared<const OfferProcessor>(std::move(process));
  http::Router router;
  router.route("/webrtc/offer", http::Method::post, [engine, shared_process](http::Request& request) {
    return handle_offer(engine, *shared_process, request);
  });
  router.route("/health", http::Method::get, [engine](http::Request&) { return handle_health(engine); });
  return router;
}

}  // namespace engine
