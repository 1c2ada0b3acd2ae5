#include "engine/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <regex>

#include "async/wall_clock.hpp"
#include "engine/state.hpp"
#include "engine_support.hpp"
#include "http/cors.hpp"
#include "http_testing/loopback.hpp"
#include "log/log.hpp"

namespace engine {
namespace {

namespace http = platform::http;
using http::testing::Client;
using http::testing::LoopbackServer;
using http::testing::refuses_connections;
using http::testing::request_text;
using http::testing::round_trip;
using http::testing::TestResponse;
using namespace std::chrono_literals;

const std::string kOffer = R"({"sdp":{"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"}})";
const std::string kAnswerSdp = "v=0\r\no=- 3 4 IN IP4 0.0.0.0\r\na=candidate:1 1 udp 1 10.0.0.2 5000 typ host\r\n";
const std::string kPcId = "6f1c1f4e-8d2a-4b8e-9c3d-2a1b0c9d8e7f";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// ---- the client-address rule --------------------------------------------------------

http::Endpoint peer(const char* address) { return {boost::asio::ip::make_address(address), 50000}; }

TEST(ClientIp, Table) {
  struct Row {
    const char* peer;
    std::vector<std::string> forwarded;  // "x-forwarded-for" headers in order
    std::string expected;
  } rows[] = {
      {"10.0.0.5", {"1.2.3.4"}, "10.0.0.5"},
      {"192.168.1.20", {}, "192.168.1.20"},
      {"127.0.0.1", {"  203.0.113.7 ,  10.0.0.1 "}, "203.0.113.7"},
      {"127.0.0.1", {"\t203.0.113.7\t"}, "203.0.113.7"},
      {"127.8.9.10", {"203.0.113.7"}, "203.0.113.7"},
      {"127.255.255.255", {"1.1.1.1"}, "1.1.1.1"},
      {"::1", {"203.0.113.7, 10.0.0.1"}, "203.0.113.7"},
      {"127.0.0.1", {", 1.2.3.4"}, ""},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"1.2.3.4\x80"}, "127.0.0.1"},
      {"127.0.0.1", {"\xc3\xa9"}, "127.0.0.1"},
      {"127.0.0.1", {"1.2.3.4\x7f"}, "127.0.0.1"},
      {"127.0.0.1", {"not an address"}, "not an address"},
      {"127.0.0.1", {"first", "second"}, "first"},
      {"127.0.0.1", {"\x01", "second"}, "127.0.0.1"},
      {"::1", {}, "::1"},
      {"2001:db8:0:0:0:0:0:1", {"1.2.3.4"}, "2001:db8::1"},
      {"::ffff:127.0.0.1", {"1.2.3.4"}, "::ffff:127.0.0.1"},
      {"::2", {"1.2.3.4"}, "::2"},
      {"128.0.0.1", {"1.2.3.4"}, "128.0.0.1"},
  };
  for (auto& row : rows) {
    http::Headers headers;
    for (auto& v : row.forwarded) headers.insert("x-forwarded-for", v);
    EXPECT_EQ(client_ip(peer(row.peer), headers), row.expected) << row.peer;
  }
}

TEST(ClientIp, HeaderNameIgnoresCase) {
  http::Headers headers;
  headers.insert("X-Forwarded-FOR", "9.9.9.9");
  EXPECT_EQ(client_ip(peer("127.0.0.1"), headers), "9.9.9.9");
}

// ---- JSON forms ---------------------------------------------------------------------

TEST(JsonForms, CompactWithKeysInFieldOrder) {
  EXPECT_EQ(to_json(HealthResponse{"healthy", 3, 500, 42}),
            R"({"status":"healthy","total_connections":3,"max_connections":500,"uptime_seconds":42})");
  EXPECT_EQ(to_json(HealthResponse{"a\"b\\c\n\xc3\xa9", 0, UINT64_MAX, 1}),
            "{\"status\":\"a\\\"b\\\\c\\n\xc3\xa9\",\"total_connections\":0,"
            "\"max_connections\":18446744073709551615,\"uptime_seconds\":1}");
  EXPECT_EQ(to_json(OfferResponse{{SdpType::answer, "v=0\r\na=x:\"q\"\\\r\n"}, "id-1"}),
            R"({"sdp":{"type":"answer","sdp":"v=0\r\na=x:\"q\"\\\r\n"},"pc_id":"id-1"})");
  EXPECT_EQ(to_json(RTCSessionDescription{}), R"({"type":"Unspecified","sdp":""})");
}

// ---- the endpoints over loopback, against stand-ins for process_offer ----------------

struct Call {
  RTCSessionDescription offer;
  std::string client_ip;
};

// Offer processors for the tests, recording every call.
class Stubs {
 public:
  OfferProcessor instant() {
    return [this](std::shared_ptr<const EngineState>, RTCSessionDescription offer,
                  std::string ip) -> boost::asio::awaitable<OfferResult> {
      record(std::move(offer), std::move(ip));
      co_return OfferAnswer{{SdpType::answer, kAnswerSdp}, kPcId};
    };
  }
  OfferProcessor failing(std::uint16_t status, std::string message) {
    return [this, status, message](std::shared_ptr<const EngineState>, RTCSessionDescription offer,
                                   std::string ip) -> boost::asio::awaitable<OfferResult> {
      record(std::move(offer), std::move(ip));
      co_return base::unexpected(OfferError{status, message});
    };
  }
  // Reserves an entry, as offer processing does first, then waits until abandoned.
  OfferProcessor reserve_then_hang() {
    return [this](std::shared_ptr<const EngineState> engine, RTCSessionDescription offer,
                  std::string ip) -> boost::asio::awaitable<OfferResult> {
      record(std::move(offer), ip);
      {
        auto table = co_await engine->connections->write();
        table->reserve("reserved-" + std::to_string(calls().size()), ip, 500, 10);
      }
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
      co_await never.async_wait(boost::asio::use_awaitable);
      co_return base::unexpected(OfferError{500, "not reached"});
    };
  }
  // Finishes only after the deadline has passed, without waiting anywhere it could be
  // abandoned: its result is there when the deadline is looked at.
  OfferProcessor busy_past_deadline(std::chrono::milliseconds busy) {
    return [this, busy](std::shared_ptr<const EngineState>, RTCSessionDescription offer,
                        std::string ip) -> boost::asio::awaitable<OfferResult> {
      record(std::move(offer), std::move(ip));
      std::this_thread::sleep_for(busy);
      co_return OfferAnswer{{SdpType::answer, kAnswerSdp}, kPcId};
    };
  }
  // Waits for open(); reports its start.
  OfferProcessor gated() {
    return [this](std::shared_ptr<const EngineState>, RTCSessionDescription offer,
                  std::string ip) -> boost::asio::awaitable<OfferResult> {
      record(std::move(offer), std::move(ip));
      entered_.set_value();
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!open_) {
        timer.expires_after(5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      co_return OfferAnswer{{SdpType::answer, kAnswerSdp}, kPcId};
    };
  }
  bool wait_entered() { return entered_.get_future().wait_for(20s) == std::future_status::ready; }
  void open() { open_ = true; }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(RTCSessionDescription offer, std::string ip) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(offer), std::move(ip)});
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::promise<void> entered_;
  std::atomic<bool> open_{false};
};

std::shared_ptr<const EngineState> engine_state(std::uint64_t timeout_secs = 30) {
  ServerConfig config;
  config.overall_request_timeout = platform::async::Duration::seconds(timeout_secs);
  return make_engine_state(nullptr, config);
}

// The engine's routes as the host serves them: a fallback for other paths, CORS over all.
http::Handler host_handler(http::Router router) {
  router.fallback([](http::Request& req) -> boost::asio::awaitable<http::Response> {
    co_return http::text(http::Status::not_found, "fallback " + std::string(req.method_string()));
  });
  return http::allow_any_cors(std::move(router).into_handler());
}

http::Handler host_handler(std::shared_ptr<const EngineState> engine, OfferProcessor process) {
  return host_handler(engine_router(std::move(engine), std::move(process)));
}

std::string offer_post(const std::string& body, std::string content_type = "application/json",
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
  extra.emplace_back("Content-Type", std::move(content_type));
  return request_text("POST", "/webrtc/offer", std::move(extra), body);
}

void expect_text(const std::optional<TestResponse>& res, unsigned status, const std::string& body) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), status);
  EXPECT_EQ(res->body(), body);
  EXPECT_EQ((*res)[http::Field::content_type], "text/plain; charset=utf-8");
}

void expect_cors(const TestResponse& res) {
  EXPECT_EQ(res["access-control-allow-origin"], "*");
  EXPECT_EQ(res["vary"], kVary);
}

TEST(OfferEndpoint, AnswersTheProcessedOfferAsJson) {
  Stubs stubs;
  LoopbackServer server(host_handler(engine_state(), stubs.instant()));
  auto res = round_trip(server.endpoint(), offer_post(kOffer));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ((*res)[http::Field::content_type], "application/json");
  EXPECT_EQ(res->body(), R"({"sdp":{"type":"answer","sdp":"v=0\r\no=- 3 4 IN IP4 0.0.0.0\r\n)"
                         R"(a=candidate:1 1 udp 1 10.0.0.2 5000 typ host\r\n"},"pc_id":")" +
                             kPcId + "\"}");
  expect_cors(*res);
  auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].offer.type, SdpType::offer);
  EXPECT_EQ(calls[0].offer.sdp, "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n");
  EXPECT_EQ(calls[0].client_ip, "127.0.0.1");
}

TEST(OfferEndpoint, LoopbackPeersAreTakenAtTheirForwardedWord) {
  Stubs stubs;
  LoopbackServer server(host_handler(engine_state(), stubs.instant()));
  ASSERT_TRUE(round_trip(server.endpoint(),
                         offer_post(kOffer, "application/json", {{"X-Forwarded-For", " 203.0.113.7 , 10.0.0.1"}})));
  ASSERT_TRUE(round_trip(server.endpoint(), offer_post(kOffer, "application/json", {{"x-forwarded-for", ",1.2.3.4"}})));
  {
    Client from(server.endpoint(), 20s, "127.8.9.10");
    ASSERT_TRUE(from.connected());
    ASSERT_TRUE(from.send(offer_post(kOffer, "application/json", {{"x-forwarded-for", "198.51.100.1"}})));
    ASSERT_TRUE(from.read_response());
  }
  {
    Client from(server.endpoint(), 20s, "127.8.9.10");
    ASSERT_TRUE(from.send(offer_post(kOffer)));
    ASSERT_TRUE(from.read_response());
  }
  auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].client_ip, "203.0.113.7");
  EXPECT_EQ(calls[1].client_ip, "");
  EXPECT_EQ(calls[2].client_ip, "198.51.100.1");
  EXPECT_EQ(calls[3].client_ip, "127.8.9.10");
}

TEST(OfferEndpoint, AnOfferErrorIsItsStatusWithItsMessage) {
  Stubs stubs;
  LoopbackServer server(host_handler(engine_state(), stubs.failing(503, "Server at capacity, try again later")));
  auto res = round_trip(server.endpoint(), offer_post(kOffer));
  expect_text(res, 503, "Server at capacity, try again later");
  expect_cors(*res);
}

TEST(OfferEndpoint, AnAnswerThatCannotBeWrittenIs500WithTheWritersText) {
  OfferProcessor bad = [](std::shared_ptr<const EngineState>, RTCSessionDescription,
                          std::string) -> boost::asio::awaitable<OfferResult> {
    co_return OfferAnswer{{SdpType::answer, "v=0\xff"}, kPcId};
  };
  LoopbackServer server(host_handler(engine_state(), bad));
  auto res = round_trip(server.endpoint(), offer_post(kOffer));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500);
  EXPECT_NE(res->body().find("UTF-8"), std::string::npos) << res->body();
}

TEST(OfferEndpoint, ContentTypeTable) {
  Stubs stubs;
  LoopbackServer server(host_handler(engine_state(), stubs.instant()));
  const std::string refused = "Expected request with `Content-Type: application/json`";
  for (std::string type :
       {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON", "application/sdp-offer+json"}) {
    auto res = round_trip(server.endpoint(), offer_post(kOffer, type));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200) << type;
  }
  for (std::string type : {"text/plain", "application/x-www-form-urlencoded"})
    expect_text(round_trip(server.endpoint(), offer_post(kOffer, type)), 415, refused);
  expect_text(round_trip(server.endpoint(), request_text("POST", "/webrtc/offer", {}, kOffer)), 415, refused);
  EXPECT_EQ(stubs.calls().size(), 4u);
}

TEST(OfferEndpoint, BodySizeLimit) {
  Stubs stubs;
  LoopbackServer server(host_handler(engine_state(), stubs.instant()));
  std::string exact = kOffer + std::string(2'097'152 - kOffer.size(), ' ');
  auto res = round_trip(server.endpoint(), offer_post(exact));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  expect_text(round_trip(server.endpoint(), offer_post(exact + " ")), 413,
              "Failed to buffer the request body: length limit exceeded");
  expect_text(round_trip(server.endpoint(), offer_post("")), 400,
              "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(stubs.calls().size(), 1u);
}

TEST(OfferEndpoint, JsonErrorsWithTheirExactBodies) {
  Stubs stubs;
  LoopbackServer server(host_handler(engine_state(), stubs.instant()));
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  struct Row {
    std::string body;
    unsigned status;
    std::string text;
  } rows[] = {
      {"{}", 422, data + "missing field `sdp` at line 1 column 2"},
      {R"({"sdp":"v=0\r\n"})", 422,
       data + "sdp: invalid type: string \"v=0\\r\\n\", expected struct RTCSessionDescription at line 1 column 16"},
      {R"({"sdp":{"type":"Offer","sdp":"v=0"}})", 422,
       data + "sdp.type: unknown variant `Offer`, expected one of `Unspecified`, `offer`, `pranswer`, `answer`, "
              "`rollback` at line 1 column 22"},
      {R"({"sdp":{"type":1,"sdp":"v=0"}})", 400, syntax + "sdp.type: expected value at line 1 column 16"},
      {R"({"sdp":{"type":null,"sdp":"v=0"}})", 400, syntax + "sdp.type: expected value at line 1 column 16"},
      {R"({"sdp":{"type":"offer","sdp":"v=0"},"sdp":{"type":"offer","sdp":"v=0"}})", 422,
       data + "duplicate field `sdp` at line 1 column 41"},
      {R"({"sdp":{"type":"offer","sdp":"v=0","sdp":"v=0"}})", 422,
       data + "sdp: duplicate field `sdp` at line 1 column 40"},
      {R"([{"type":"offer","sdp":"v=0"},2])", 400, syntax + "trailing characters at line 1 column 31"},
      {R"({"sdp":{"type":"offer")", 400, syntax + "sdp: EOF while parsing an object at line 1 column 22"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.body);
    expect_text(round_trip(server.endpoint(), offer_post(row.body)), row.status, row.text);
  }
  EXPECT_TRUE(stubs.calls().empty());
}

TEST(OfferEndpoint, EveryFormTheRecordsAllowReachesOfferProcessing) {
  Stubs stubs;
  LoopbackServer server(host_handler(engine_state(), stubs.instant()));
  for (std::string body :
       {R"([{"type":"offer","sdp":"v=0"}])", R"({"sdp":["offer","v=0"]})",
        R"({"x":1,"sdp":{"type":{"offer":null},"sdp":"v=0","y":[]}})",
        R"({"sdp":{"type":"offer","sdp":"v=0"}}{{{ not looked at)", R"({"sdp":{"type":"answer","sdp":"v=0"}})"}) {
    auto res = round_trip(server.endpoint(), offer_post(body));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200) << body;
  }
  auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].offer.sdp, "v=0");
  // An answer passes extraction; refusing it is offer processing's business.
  EXPECT_EQ(calls[4].offer.type, SdpType::answer);
}

TEST(OfferEndpoint, TimeOutAnswers408AndTheReservationStaysCounted) {
  Stubs stubs;
  auto engine = engine_state(/*timeout_secs=*/1);
  LoopbackServer server(host_handler(engine, stubs.reserve_then_hang()));
  platform::log::Capture capture;
  auto started = std::chrono::steady_clock::now();
  auto res = round_trip(server.endpoint(), offer_post(kOffer));
  expect_text(res, 408, "Request processing timed out");
  expect_cors(*res);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);

  std::size_t timeouts = 0;
  for (auto& r : capture.records())
    if (r.message == "Overall request timeout exceeded") {
      ++timeouts;
      EXPECT_EQ(r.level, platform::log::Level::Error);
      EXPECT_EQ(r.target, "webrtc_udp_test_server");
    }
  EXPECT_EQ(timeouts, 1u);

  auto health = round_trip(server.endpoint(), request_text("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_NE(health->body().find("\"total_connections\":1,"), std::string::npos) << health->body();
}

TEST(OfferEndpoint, AResultAlreadyThereBeatsThePassedDeadline) {
  Stubs stubs;
  LoopbackServer server(host_handler(engine_state(/*timeout_secs=*/1), stubs.busy_past_deadline(1500ms)));
  platform::log::Capture capture;
  auto res = round_trip(server.endpoint(), offer_post(kOffer));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  for (auto& m : capture.messages()) EXPECT_NE(m, "Overall request timeout exceeded");
}

TEST(OfferEndpoint, AnOfferUnderWayAtStopCompletes) {
  Stubs stubs;
  LoopbackServer server(host_handler(engine_state(), stubs.gated()));
  Client c(server.endpoint());
  ASSERT_TRUE(c.send(offer_post(kOffer)));
  ASSERT_TRUE(stubs.wait_entered());
  server.stop();
  ASSERT_TRUE(refuses_connections(server.endpoint()));
  stubs.open();
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_FALSE(res->keep_alive());
  ASSERT_TRUE(server.wait_stopped(20s));
}

TEST(HealthEndpoint, FreshEngineWithTheDefaultConfiguration) {
  LoopbackServer server(host_handler(make_engine_state(nullptr, ServerConfig{}), Stubs().instant()));
  auto res = round_trip(server.endpoint(), request_text("GET", "/health"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ((*res)[http::Field::content_type], "application/json");
  EXPECT_EQ(res->body(), R"({"status":"healthy","total_connections":0,"max_connections":500,"uptime_seconds":0})");
  expect_cors(*res);
}

TEST(HealthEndpoint, UptimeFollowsTheWallClockAndIsZeroWhenItWasSetBack) {
  auto engine = engine_state();
  platform::async::ManualWallClock clock(engine->start_time);
  platform::async::ScopedWallClock use(clock);
  LoopbackServer server(host_handler(engine, Stubs().instant()));
  auto uptime = [&] {
    auto res = round_trip(server.endpoint(), request_text("GET", "/health?ignored=1"));
    EXPECT_TRUE(res);
    auto body = res ? res->body() : std::string();
    auto at = body.find("\"uptime_seconds\":");
    return at == std::string::npos ? std::string("?") : body.substr(at + 17, body.size() - at - 18);
  };
  clock.advance(90s + 999ms);
  EXPECT_EQ(uptime(), "90");
  clock.set(engine->start_time - 3600s);
  EXPECT_EQ(uptime(), "0");
}

TEST(Routes, OtherMethodsOnTheTwoPathsGet405AndOtherPathsTheFallback) {
  Stubs stubs;
  LoopbackServer server(host_handler(engine_state(), stubs.instant()));
  struct Row {
    std::string method, target;
    unsigned status;
    std::string body;
  } rows[] = {
      {"GET", "/webrtc/offer", 405, ""},
      {"PUT", "/webrtc/offer", 405, ""},
      {"POST", "/health", 405, ""},
      {"DELETE", "/health", 405, ""},
      {"GET", "/health/", 404, "fallback GET"},
      {"GET", "/Health", 404, "fallback GET"},
      {"POST", "/webrtc/offer/", 404, "fallback POST"},
      {"POST", "/", 404, "fallback POST"},
      {"PATCH", "/index.html", 404, "fallback PATCH"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    auto res = round_trip(server.endpoint(), request_text(row.method, row.target, {{"Origin", "http://a.test"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), row.status);
    EXPECT_EQ(res->body(), row.body);
    expect_cors(*res);
  }
  EXPECT_TRUE(stubs.calls().empty());
}

TEST(Routes, OptionsIsAnsweredByTheCorsLayerOnAnyPath) {
  Stubs stubs;
  LoopbackServer server(host_handler(engine_state(), stubs.instant()));
  for (std::string target : {"/webrtc/offer", "/health", "/", "/no/such/file.js"}) {
    SCOPED_TRACE(target);
    auto res = round_trip(server.endpoint(), request_text("OPTIONS", target,
                                                          {{"Origin", "http://a.test"},
                                                           {"Access-Control-Request-Method", "POST"},
                                                           {"Access-Control-Request-Headers", "content-type"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body(), "");
    expect_cors(*res);
    EXPECT_EQ((*res)["access-control-allow-methods"], "*");
    EXPECT_EQ((*res)["access-control-allow-headers"], "*");
  }
  EXPECT_TRUE(stubs.calls().empty());
}

// ---- the real offer road behind the endpoint, over the scripted stack -----------------

std::string total_connections(const http::Endpoint& server) {
  auto res = round_trip(server, request_text("GET", "/health"));
  if (!res) return "?";
  std::smatch m;
  std::regex_search(res->body(), m, std::regex(R"("total_connections":(\d+))"));
  return m.empty() ? "?" : m[1].str();
}

// The engine's routes over a harness's engine. The peer connections' handlers hold the
// connections' strands, so they go before the server's io_context does.
struct RoadServer : LoopbackServer {
  explicit RoadServer(engine_test::Harness& harness)
      : LoopbackServer(host_handler(engine_router(harness.engine))), h(harness) {}
  ~RoadServer() {
    stop();
    wait_stopped(60s);
    for (auto& pc : h.api->created()) pc->clear_handlers();
  }
  engine_test::Harness& h;
};

TEST(OfferRoadBehindTheEndpoint, AnAcceptedOfferIsAnsweredWithItsConnectionId) {
  engine_test::Harness h;
  h.api->prepare(
      [](fake::PeerConnection& pc) { pc.script.gathering_after_local = platform::rtc::IceGatheringState::Complete; });
  RoadServer server(h);
  auto res = round_trip(server.endpoint(),
                        offer_post(kOffer, "application/json", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->result_int(), 200) << res->body();
  std::smatch m;
  std::regex form(R"(^\{"sdp":\{"type":"answer","sdp":"v=0\\r\\nfake-answer\\r\\n.*"\},)"
                  R"re("pc_id":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\}$)re");
  ASSERT_TRUE(std::regex_match(res->body(), m, form)) << res->body();
  // The entry is kept under the answered id and counted under the address the rule chose.
  auto entry = h.entry(m[1].str());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->client_ip, "203.0.113.7");
  EXPECT_EQ(total_connections(server.endpoint()), "1");
}

TEST(OfferRoadBehindTheEndpoint, AnOfferStuckInTheStackTimesOutAndItsEntryStaysCounted) {
  auto config = engine_test::test_config();
  config.overall_request_timeout = platform::async::Duration::seconds(1);
  engine_test::Harness h(config);
  h.api->prepare([](fake::PeerConnection& pc) { pc.remote_gate.hold(); });
  RoadServer server(h);
  platform::log::Capture capture;
  auto res = round_trip(server.endpoint(), offer_post(kOffer));
  expect_text(res, 408, "Request processing timed out");
  EXPECT_EQ(engine_test::count_lines(capture, "Overall request timeout exceeded"), 1);
  EXPECT_EQ(total_connections(server.endpoint()), "1");
}

TEST(OfferRoadBehindTheEndpoint, ARefusedOfferIsItsErrorAnswer) {
  auto config = engine_test::test_config();
  config.max_connections = 1;
  engine_test::Harness h(config);
  h.insert("already-there", "10.0.0.9");
  RoadServer server(h);
  expect_text(round_trip(server.endpoint(), offer_post(kOffer)), 503, "Server at capacity, try again later");
}

}  // namespace
}  // namespace engine
