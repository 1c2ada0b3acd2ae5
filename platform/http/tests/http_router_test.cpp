/*
 * Tests `Router` dispatch and the server's per-connection behaviour through a loopback server. The
 * `named` handlers echo the method and path they saw, so each answer shows which route was taken
 * and what the router matched on. Further tests cover 405 with Allow, HEAD on GET routes, and 404
 * without a fallback. They also cover pipelined keep-alive, closing after an unread body or
 * `Connection: close`, 400 and 431 for bad or oversized headers, and the peer address. Exact
 * response bytes are checked, along with 500 for a throwing handler and the answers added by
 * `allow_any_cors`.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/cors.hpp"
#include "http_testing/loopback.hpp"

namespace platform::http {
namespace {

using testing::Client;
using testing::LoopbackServer;
using testing::request_text;
using testing::round_trip;

// A handler that names itself and echoes the method and path it saw.
Handler named(std::string name) {
  // The name is captured by value so the handler can outlive the call to `named`. `req.path()` is
  // echoed so the tests can see what the router matched on.
  return [name](Request& req) -> boost::asio::awaitable<Response> {
    co_return text(Status::ok, name + " " + std::string(req.method_string()) + " " + std::string(req.path()));
  };
}

// Each `route` call returns the router for chaining, and `into_handler` consumes it, hence the
// move.
Handler app() {
  Router router;
  router.route("/items", Method::post, named("post-items"))
      .route("/status", Method::get, named("get-status"))
      .fallback(named("fallback"));
  return std::move(router).into_handler();
}

// Paths match exactly and case-sensitively, with no percent-decoding, so "/status/", "/Status" and
// "/stat%75s" all fall through. The query, the fragment, and the scheme and host of an
// absolute-form target are dropped before matching. A known path with an unrouted method gives 405
// with an empty body rather than the fallback. An unknown method such as BREW on an unknown path
// reaches the fallback.
TEST(Router, ExactPathsGoToTheirMethodHandlersAndEverythingElseToTheFallback) {
  LoopbackServer server(app());
  struct Row {
    std::string method, target;
    unsigned status;
    std::string body;
  } rows[] = {
      {"POST", "/items", 200, "post-items POST /items"},
      {"GET", "/status", 200, "get-status GET /status"},
      {"GET", "/status?verbose=1", 200, "get-status GET /status"},
      {"GET", "/status#frag", 200, "get-status GET /status"},
      {"GET", "http://example.test/status?x", 200, "get-status GET /status"},
      {"GET", "/items", 405, ""},
      {"DELETE", "/items", 405, ""},
      {"POST", "/status", 405, ""},
      {"PUT", "/status", 405, ""},
      {"GET", "/status/", 200, "fallback GET /status/"},
      {"GET", "/Status", 200, "fallback GET /Status"},
      {"GET", "/stat%75s", 200, "fallback GET /stat%75s"},
      {"POST", "/", 200, "fallback POST /"},
      {"DELETE", "/anything/else", 200, "fallback DELETE /anything/else"},
      {"BREW", "/pot", 200, "fallback BREW /pot"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    auto res = round_trip(server.endpoint(), request_text(row.method, row.target));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), row.status);
    EXPECT_EQ(res->body(), row.body);
  }
}

// Allow lists the methods routed for the path. A GET route also advertises HEAD, which gives
// "GET,HEAD". The 405 answer declares a zero-length body.
TEST(Router, MethodNotAllowedNamesTheRoutedMethods) {
  LoopbackServer server(app());
  auto post = round_trip(server.endpoint(), request_text("GET", "/items"));
  ASSERT_TRUE(post);
  EXPECT_EQ((*post)[Field::allow], "POST");
  EXPECT_EQ((*post)[Field::content_length], "0");
  auto get = round_trip(server.endpoint(), request_text("POST", "/status"));
  ASSERT_TRUE(get);
  EXPECT_EQ((*get)[Field::allow], "GET,HEAD");
}

// HEAD is served by the GET handler, whose body then reads "get-status HEAD /status" (23 bytes).
// Content-Length reports those 23 bytes even though none are sent.
TEST(Router, HeadOnAGetRouteSendsTheHeadersWithoutTheBody) {
  LoopbackServer server(app());
  Client c(server.endpoint());
  ASSERT_TRUE(c.send(request_text("HEAD", "/status")));
  // `to_head` makes the client stop after the header instead of reading a body.
  auto head = c.read_response(/*to_head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200);
  EXPECT_EQ((*head)[Field::content_length], std::to_string(std::string("get-status HEAD /status").size()));
  // The next answer on the connection starts right after the header: no body bytes were sent.
  ASSERT_TRUE(c.send(request_text("GET", "/status")));
  auto get = c.read_response();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body(), "get-status GET /status");
}

// Without a fallback, an unmatched path gets 404.
TEST(Router, WithoutAFallbackOtherPathsGet404) {
  Router router;
  router.route("/only", Method::get, named("only"));
  LoopbackServer server(std::move(router).into_handler());
  auto res = round_trip(server.endpoint(), request_text("GET", "/other"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 404);
}

// Answers come back in request order on one connection, and the connection stays open for a third
// request.
TEST(Server, KeepAliveServesSeveralRequestsOnOneConnectionInOrder) {
  LoopbackServer server(app());
  Client c(server.endpoint());
  // Pipelined: both requests leave before either answer is read.
  ASSERT_TRUE(c.send(request_text("GET", "/status") + request_text("POST", "/items", {}, std::string())));
  auto first = c.read_response();
  auto second = c.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body(), "get-status GET /status");
  EXPECT_EQ(second->body(), "post-items POST /items");
  EXPECT_TRUE(first->keep_alive());
  ASSERT_TRUE(c.send(request_text("GET", "/x")));
  auto third = c.read_response();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body(), "fallback GET /x");
}

// The named handler never reads the 10000-byte body. The server still answers, then closes rather
// than reuse a connection with unread body bytes in it.
TEST(Server, ABodyTheHandlerLeftUnreadEndsTheConnectionAfterTheAnswer) {
  LoopbackServer server(app());
  Client c(server.endpoint());
  ASSERT_TRUE(c.send(request_text("POST", "/items", {}, std::string(10000, 'x'))));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(Server, ClientsConnectionCloseIsHonoured) {
  LoopbackServer server(app());
  Client c(server.endpoint());
  ASSERT_TRUE(c.send(request_text("GET", "/status", {{"Connection", "close"}})));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(c.closed_by_peer());
}

// The four cases are: no valid request line, an unsupported version, a header line without a
// colon, and a non-numeric Content-Length. A new client is used each time because every case ends
// with the server closing the connection.
TEST(Server, MalformedRequestsGet400AndTheConnectionCloses) {
  LoopbackServer server(app());
  for (std::string raw : {"GARBAGE\r\n\r\n", "GET /x HTTP/9.9\r\n\r\n", "GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
                          "GET /x HTTP/1.1\r\nContent-Length: nope\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    Client c(server.endpoint());
    ASSERT_TRUE(c.send(raw));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400);
    EXPECT_TRUE(c.closed_by_peer());
  }
}

// The 2000-byte header value is over the 1024-byte header limit.
TEST(Server, OversizedHeaderGets431) {
  ServeOptions options;
  options.header_limit = 1024;
  LoopbackServer server(app(), options);
  auto res = round_trip(server.endpoint(), request_text("GET", "/status", {{"X-Big", std::string(2000, 'a')}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 431);
}

// `getsockname` yields the client's own port, which the handler must report as the peer port.
// `ntohs` converts it from network byte order. An empty `peer_address` is reported as "none".
TEST(Server, HandlersSeeThePeerAddress) {
  Handler peer = [](Request& req) -> boost::asio::awaitable<Response> {
    auto ep = peer_address(req);
    co_return text(Status::ok, ep ? ep->address().to_string() + ":" + std::to_string(ep->port()) : "none");
  };
  LoopbackServer server(peer);
  Client c(server.endpoint());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  ASSERT_TRUE(c.send(request_text("GET", "/")));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
}

// Reads until the server closes the connection.
std::string read_to_end(Client& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// On the wire, the handler's fields come in their set order, followed by `Connection: close` when
// the request asked for it, and then Content-Length last. An HTTP/1.0 request is answered as
// HTTP/1.0 with no Connection field. HEAD keeps `Content-Length: 5` but sends no body. A status
// with no known reason is written as "<unknown-status>". The 204 answer from `empty` has no
// Content-Type.
TEST(Server, AnswersGoOnTheWireByteForByte) {
  Handler h = [](Request& req) -> boost::asio::awaitable<Response> {
    Response res = text(Status::ok, "hello");
    res.set("X-Extra", "a, b");
    if (req.path() == "/reason") res.reason("Fine");
    if (req.path() == "/unknown") res.result(299);
    if (req.path() == "/empty") res = empty(Status::no_content);
    co_return res;
  };
  LoopbackServer server(h);
  const std::string fields = "Content-Type: text/plain; charset=utf-8\r\nX-Extra: a, b\r\n";
  struct Row {
    std::string request, answer;
  } rows[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 5\r\n\r\nhello"},
      {"HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\nContent-Length: 5\r\n\r\n"},
      {"GET /reason HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 Fine\r\n" + fields + "Connection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET /unknown HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 299 <unknown-status>\r\n" + fields + "Connection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.request);
    Client c(server.endpoint());
    ASSERT_TRUE(c.send(row.request));
    EXPECT_EQ(read_to_end(c), row.answer);
  }
}

// The unreachable `co_return` makes the lambda a coroutine, so the exception surfaces inside the
// server when the handler is awaited.
TEST(Server, AHandlerThatThrowsStillAnswers500) {
  Handler broken = [](Request&) -> boost::asio::awaitable<Response> {
    throw std::runtime_error("bug");
    co_return empty(Status::ok);
  };
  LoopbackServer server(broken);
  auto res = round_trip(server.endpoint(), request_text("GET", "/"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500);
}

// The Vary value expected on every answer that passes through `allow_any_cors`.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// A preflight is answered on any target, including "*", with 200 and an empty body. It carries
// wildcard allow fields and no credentials, max-age or expose fields.
TEST(Cors, OptionsIsAnsweredOnAnyPathWithoutReachingRoutesOrFallback) {
  LoopbackServer server(allow_any_cors(app()));
  for (std::string target : {"/items", "/status", "/", "/no/such/path", "*"}) {
    SCOPED_TRACE(target);
    auto res = round_trip(server.endpoint(), request_text("OPTIONS", target,
                                                          {{"Origin", "http://other.test"},
                                                           {"Access-Control-Request-Method", "POST"},
                                                           {"Access-Control-Request-Headers", "content-type"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body(), "");
    EXPECT_EQ((*res)["access-control-allow-origin"], "*");
    EXPECT_EQ((*res)["access-control-allow-methods"], "*");
    EXPECT_EQ((*res)["access-control-allow-headers"], "*");
    EXPECT_EQ((*res)["vary"], kVary);
    EXPECT_EQ(res->count("access-control-allow-credentials"), 0u);
    EXPECT_EQ(res->count("access-control-max-age"), 0u);
    EXPECT_EQ(res->count("access-control-expose-headers"), 0u);
  }
}

// Answers other than preflights, including the fallback's 404 and the router's 405, get
// allow-origin and exactly one Vary field. Allow-methods stays on preflights only.
TEST(Cors, EveryOtherAnswerCarriesAllowOriginAndOneVaryHeader) {
  Router router;
  router.route("/ok", Method::get, named("ok"));
  router.fallback([](Request&) -> boost::asio::awaitable<Response> { co_return text(Status::not_found, "no"); });
  LoopbackServer server(allow_any_cors(std::move(router).into_handler()));
  // The braced rows deduce to an initializer list of `tuple<const char*, const char*, int>`.
  for (auto [method, target, status] :
       {std::tuple{"GET", "/ok", 200}, {"GET", "/missing", 404}, {"POST", "/ok", 405}}) {
    SCOPED_TRACE(target);
    auto res = round_trip(server.endpoint(), request_text(method, target, {{"Origin", "http://other.test"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), status);
    EXPECT_EQ((*res)["access-control-allow-origin"], "*");
    EXPECT_EQ(res->count("vary"), 1u);
    EXPECT_EQ((*res)["vary"], kVary);
    EXPECT_EQ(res->count("access-control-allow-methods"), 0u);
  }
}

}  // namespace
}  // namespace platform::http
