/*
 * Tests how `stop()` shuts down a loopback server and how `io_deadline` drops silent clients while
 * serving. After a stop, new connections are refused. A request already in a handler finishes and
 * its connection closes, while idle keep-alive connections close at once. A partly received header
 * delays the stop only until its deadline. `Gate` holds a handler mid-request until the test
 * releases it, so a stop can be issued while a request is under way.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "http/router.hpp"
#include "http_testing/loopback.hpp"

namespace platform::http {
namespace {

using testing::Client;
using testing::LoopbackServer;
using testing::refuses_connections;
using testing::request_text;
using namespace std::chrono_literals;

// A handler that reports its start and then waits until the test opens the gate.
class Gate {
 public:
  // `entered_` is a promise, so the handler may run only once per Gate, since a second `set_value`
  // throws.
  Handler handler() {
    return [this](Request&) -> boost::asio::awaitable<Response> {
      entered_.set_value();
      // Polls `open_` every 5 ms on the connection's executor instead of blocking, so the server's
      // thread keeps running other work.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!open_) {
        timer.expires_after(5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      co_return text(Status::ok, "slow done");
    };
  }
  // `get_future` can be called only once, so this is called at most once per Gate.
  bool wait_entered() { return entered_.get_future().wait_for(20s) == std::future_status::ready; }
  void open() { open_ = true; }

 private:
  std::promise<void> entered_;
  // Atomic because `open()` runs on the test thread while the handler reads the flag on the
  // server's thread.
  std::atomic<bool> open_{false};
};

Handler quick() {
  return [](Request&) -> boost::asio::awaitable<Response> { co_return text(Status::ok, "quick"); };
}

ServeOptions long_deadline() {
  ServeOptions o;
  o.io_deadline = 120s;  // far beyond every wait below: only the stop can close things
  return o;
}

// `result()` holding a value means serve returned without error, and the listener no longer
// accepts connections.
TEST(Shutdown, WithNoConnectionsServeReturnsAtOnce) {
  LoopbackServer server(quick(), long_deadline());
  server.stop();
  ASSERT_TRUE(server.wait_stopped(20s));
  EXPECT_TRUE(server.result().has_value());
  EXPECT_FALSE(Client(server.endpoint(), 1s).connected());
}

// After the stop, the listener refuses new connections but serve does not return while the gated
// handler is pending. Once released, the answer is sent with keep-alive off and the connection is
// closed.
TEST(Shutdown, ARequestUnderWayFinishesThenServeReturns) {
  Gate gate;
  Router router;
  router.route("/slow", Method::get, gate.handler()).fallback(quick());
  LoopbackServer server(std::move(router).into_handler(), long_deadline());

  Client slow(server.endpoint());
  ASSERT_TRUE(slow.send(request_text("GET", "/slow")));
  ASSERT_TRUE(gate.wait_entered());

  server.stop();
  EXPECT_TRUE(refuses_connections(server.endpoint()));
  // A zero wait only polls whether serve has returned.
  EXPECT_FALSE(server.wait_stopped(0ms));

  gate.open();
  auto res = slow.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "slow done");
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(slow.closed_by_peer());
  ASSERT_TRUE(server.wait_stopped(20s));
  EXPECT_TRUE(server.result().has_value());
}

// Covers three idle cases: a connection between requests, one that never sent a byte, and one that
// has just been answered. All close at the stop, well within the 120 s deadline.
TEST(Shutdown, IdleKeepAliveConnectionsCloseAtOnce) {
  LoopbackServer server(quick(), long_deadline());
  Client used(server.endpoint());
  ASSERT_TRUE(used.send(request_text("GET", "/")));
  ASSERT_TRUE(used.read_response());
  Client silent(server.endpoint());  // connected, never sent a byte
  ASSERT_TRUE(silent.connected());
  // Make sure the silent connection has been accepted before the stop.
  Client marker(server.endpoint());
  ASSERT_TRUE(marker.send(request_text("GET", "/")));
  ASSERT_TRUE(marker.read_response());

  server.stop();
  EXPECT_TRUE(used.closed_by_peer());
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(marker.closed_by_peer());
  ASSERT_TRUE(server.wait_stopped(20s));
}

// Partly received header bytes count as a request under way, so the stop waits. The connection
// closes at the 600 ms deadline. The 500 ms check leaves a margin for timing.
TEST(Shutdown, AHalfSentHeaderHoldsTheStopOnlyUntilItsDeadline) {
  ServeOptions options;
  options.io_deadline = 600ms;
  LoopbackServer server(quick(), options);
  Client half(server.endpoint());
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Par"));
  // Let the server take the bytes in before the stop, so they count as a request under way.
  Client marker(server.endpoint());
  ASSERT_TRUE(marker.send(request_text("GET", "/")));
  ASSERT_TRUE(marker.read_response());

  server.stop();
  EXPECT_TRUE(half.closed_by_peer());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
  ASSERT_TRUE(server.wait_stopped(20s));
  EXPECT_TRUE(server.result().has_value());
}

// Covers three silent cases at a 300 ms deadline: a partial header, a body stopped at 3 of 10
// bytes, and no bytes at all. The body reader gets the timeout as an error from `read_body`, with
// the text "timed out".
TEST(Shutdown, SilentClientsAreDroppedAtTheirDeadlineWhileServing) {
  ServeOptions options;
  options.io_deadline = 300ms;
  Handler read_body = [](Request& req) -> boost::asio::awaitable<Response> {
    auto body = co_await req.read_body(1000);
    co_return text(Status::ok, body ? "got body" : "failed: " + body.error().text);
  };
  LoopbackServer server(read_body, options);

  Client header(server.endpoint());
  ASSERT_TRUE(header.send("GET / HTTP/1.1\r\nHo"));
  Client body(server.endpoint());
  ASSERT_TRUE(body.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  Client idle(server.endpoint());
  // The body's reader is told of its deadline, and its answer goes out before the close.
  auto told = body.read_response();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->body(), "failed: timed out");
  for (Client* c : {&header, &body, &idle}) EXPECT_TRUE(c->closed_by_peer());

  // The server goes on serving others.
  Client fresh(server.endpoint());
  ASSERT_TRUE(fresh.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  auto res = fresh.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "got body");
}

}  // namespace
}  // namespace platform::http
