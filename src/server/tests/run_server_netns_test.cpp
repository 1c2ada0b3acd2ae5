// Whole server runs over the fake WebRTC stack: start-up order, the port probe and its
// events, configuration errors, the STUN switch, and the shutdown in its forms. Inside
// the namespace runner: the server binds 0.0.0.0 and its ports are this namespace's own.
#include "run_support.hpp"

#include "http_testing/loopback.hpp"
#include "engine_testing/stun_support.hpp"

#include <boost/asio/ip/udp.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

namespace {

using namespace run_test;
namespace http = platform::http;
using asio::ip::tcp;
using asio::ip::udp;

http::Endpoint local(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Builds the request text from only the method and target. It returns the parsed answer, or
// nothing when the round trip yields none. Tests use it for any method, POST and OPTIONS included.
std::optional<http::testing::TestResponse> get(std::uint16_t port, std::string_view method, std::string_view target) {
  return http::testing::round_trip(local(port), http::testing::request_text(method, target));
}

// Where a test's start broadcast goes instead of the LAN: a socket on loopback.
struct PingReceiver {
  // Binding to port 0 lets the system pick a free port, so parallel receivers never collide.
  PingReceiver() : socket(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // This is 0 seconds and 300000 microseconds, so a receive gives up after 0.3 s of silence and
    // received() can return.
    timeval tv{0, 300'000};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // A pair of loopback endpoints: one on port 0, and this socket's own bound address, where the
  // server's start datagram ends up.
  server::PingRoute route() { return {udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), socket.local_endpoint()}; }
  // Datagrams that arrive until none has come for a while. Not through Asio: its
  // blocking receive waits past the socket's time-out.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    // Each datagram becomes one string, cut at 64 bytes. The first receive that times out returns
    // -1 and ends the list.
    for (;;) {
      char buf[64];
      const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
      if (n < 0) return out;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }
  // Declared before the socket because the socket's initializer uses it, and members are
  // constructed in declaration order.
  asio::io_context ctx;
  udp::socket socket;
};

// Default options except the ping route, so a run's broadcast is observable here rather than sent
// onto the network.
server::RunOptions with_ping(PingReceiver& receiver) {
  server::RunOptions options;
  options.ping_route = receiver.route();
  return options;
}

// The exact JSON payload the app handle gets for one held port. For port 4000 the message reads
// "Port 4000 is busy, trying next..." at level warning.
std::string busy_event(std::uint16_t port) {
  return "{\"message\":\"Port " + std::to_string(port) + " is busy, trying next...\",\"level\":\"warning\"}";
}

// One host line per root-level file of the embedded tree, in the tree's stored order. The
// directories fonts and icon have no line.
const std::vector<std::string> kRootFiles = {"Embedded asset: bundle.min.js",  "Embedded asset: fonts.min.css",
                                             "Embedded asset: index.html",     "Embedded asset: main.js",
                                             "Embedded asset: styles.min.css", "Embedded asset: shell-bridge.js"};

TEST(RunServer, FreePortIsReportedLoggedAndServed) {
  PingReceiver pings;
  // STUN_URL set to none keeps the STUN responder off, so nothing but the HTTP port is opened.
  ServerRun run(Env{{"STUN_URL", "none"}}, with_ping(pings));
  run.start(4000);
  ASSERT_EQ(run.port(), 4000);

  const auto health = get(4000, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result_int(), 200u);
  // CORS headers are expected even on a plain GET, with a wildcard origin.
  EXPECT_EQ((*health)[http::Field::access_control_allow_origin], "*");
  EXPECT_EQ((*health)[http::Field::vary], "origin, access-control-request-method, access-control-request-headers");
  EXPECT_NE(health->body().find("\"status\":\"healthy\""), std::string::npos);
  const auto page = get(4000, "POST", "/settings");  // the fallback, whatever the method
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result_int(), 200u);
  EXPECT_EQ((*page)[http::Field::content_type], "text/html");
  EXPECT_EQ((*page)[http::Field::access_control_allow_origin], "*");
  // A preflight to the offer route is answered with an empty 200 and wildcard allowed methods and
  // headers.
  const auto preflight = get(4000, "OPTIONS", "/webrtc/offer");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->result_int(), 200u);
  EXPECT_EQ((*preflight)[http::Field::access_control_allow_methods], "*");
  EXPECT_EQ((*preflight)[http::Field::access_control_allow_headers], "*");
  EXPECT_EQ(preflight->body(), "");

  // Sends on the shutdown channel. result() then blocks until run_server has returned.
  run.stop();
  ASSERT_TRUE(run.result());

  // The complete host log of an uneventful run, in order: asset lines, bind, static directory,
  // start line, then the two shutdown lines.
  std::vector<std::string> expected = kRootFiles;
  for (const char* line : {"Successfully bound to port 4000", "Serving embedded static files from: ../dist",
                           "Starting HTTP/WebRTC server on 0.0.0.0:4000", "Shutdown signal received, closing server...",
                           "Server shutdown complete."})
    expected.emplace_back(line);
  EXPECT_EQ(host_lines(run.capture), expected);
  // With no busy port, nothing is emitted to the application.
  EXPECT_TRUE(run.app->events().empty());
  // The summary shows the bound port, not the configured one.
  const auto all = run.capture.messages();
  // Counted over all captured messages, not only the host target, since the summary may log under
  // another target.
  EXPECT_EQ(count(all, "HTTP Port: 4000"), 1);
  EXPECT_EQ(count(all, "STUN Server: Disabled (LAN-only mode)"), 1);
  // The run writes a .env into its configuration directory even when no variable came from a file.
  EXPECT_TRUE(std::filesystem::exists(run.dir.path / ".env"));
  // Exactly one start datagram reaches the receiver.
  EXPECT_EQ(pings.received(), std::vector<std::string>{"ping"});
}

TEST(RunServer, HeldPortIsReportedOnceAndTheNextOneBound) {
  // Another program on every address, or on loopback only: 0.0.0.0 cannot be bound either way.
  for (const char* holder : {"0.0.0.0", "127.0.0.1"}) {
    SCOPED_TRACE(holder);
    asio::io_context ctx;
    // The acceptor must outlive the run, so it stays in scope until the loop iteration ends.
    auto held = hold_port(ctx, 4000, holder);
    PingReceiver pings;
    ServerRun run(Env{{"STUN_URL", "none"}}, with_ping(pings));
    run.start(4000);
    // The probe moves up by one from the held port.
    ASSERT_EQ(run.port(), 4001);
    run.stop();
    ASSERT_TRUE(run.result());

    const auto lines = host_lines(run.capture);
    EXPECT_EQ(count(lines, "Port 4000 is busy, trying next..."), 1);
    EXPECT_EQ(count(lines, "Successfully bound to port 4001"), 1);
    EXPECT_EQ(count(lines, "Starting HTTP/WebRTC server on 0.0.0.0:4001"), 1);
    // The busy line comes after the asset lines and before the bind.
    const auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(at("Embedded asset: shell-bridge.js"), at("Port 4000 is busy, trying next..."));
    EXPECT_LT(at("Port 4000 is busy, trying next..."), at("Successfully bound to port 4001"));
    // Only one event is emitted: the busy report for the held port.
    const auto events = run.app->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "server-log");
    EXPECT_EQ(events[0].second, busy_event(4000));
  }
}

TEST(RunServer, RefusedEventsDoNotStopTheProbe) {
  asio::io_context ctx;
  auto a = hold_port(ctx, 5000);
  auto b = hold_port(ctx, 5001);
  ServerRun run(Env{{"STUN_URL", "none"}});
  // From here on emit returns false. The probe carries on regardless: with 5000 and 5001 held, it
  // still reaches 5002 and reports both busy ports.
  run.app->refuse();
  run.start(5000);
  ASSERT_EQ(run.port(), 5002);
  const auto events = run.app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, busy_event(5000));
  EXPECT_EQ(events[1].second, busy_event(5001));
}

// 65535 is the last port, so holding it leaves the probe nowhere to go. The port channel closes
// unsent and port() yields nothing.
TEST(RunServer, HeldLastPortEndsTheRunWithoutAReport) {
  asio::io_context ctx;
  auto held = hold_port(ctx, 65535);
  ServerRun run(Env{{"STUN_URL", "none"}});
  run.start(65535);
  EXPECT_EQ(run.port(), std::nullopt);
  const auto result = run.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not find any available port");
  const auto lines = host_lines(run.capture);
  EXPECT_EQ(count(lines, "Port 65535 is busy, trying next..."), 1);
  // Serving never began, so no shutdown line is logged.
  EXPECT_EQ(count(lines, "Server shutdown complete."), 0);
  const auto events = run.app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, busy_event(65535));
  // No peer connection was ever created through the fake API.
  EXPECT_TRUE(run.api->created().empty());
}

TEST(RunServer, BadConfigurationEndsTheRunBeforeTheProbe) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Each case fails with its exact message before any port is probed.
  const std::vector<Case> cases = {
      {{{"MAX_CONNECTIONS", "0"}}, "MAX_CONNECTIONS must be greater than 0"},
      {{{"PORT", "http"}}, "Invalid PORT 'http': invalid digit found in string"},
      {{{"ICE_PORT_MIN", "6000"}, {"ICE_PORT_MAX", "5000"}},
       "ICE_PORT_MIN (6000) cannot be greater than ICE_PORT_MAX (5000)"},
  };
  asio::io_context ctx;
  auto held = hold_port(ctx, 4000);  // a probe would log and report it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    PingReceiver pings;
    ServerRun run(c.env, with_ping(pings));
    run.start(4000);
    EXPECT_EQ(run.port(), std::nullopt);
    const auto result = run.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // An empty host log and no events prove the probe never ran, because the held port would have
    // produced both.
    EXPECT_EQ(host_lines(run.capture), std::vector<std::string>{});
    EXPECT_TRUE(run.app->events().empty());
    // The broadcast and the .env file come first, so they happen anyway.
    EXPECT_EQ(pings.received(), std::vector<std::string>{"ping"});
    EXPECT_TRUE(std::filesystem::exists(run.dir.path / ".env"));
  }
}

// With port 0 the system picks the port, and the reported, logged and served port is that real
// one.
TEST(RunServer, PortZeroReportsThePortTheSystemChose) {
  ServerRun run(Env{{"STUN_URL", "none"}});
  run.start(0);
  const auto port = run.port();
  ASSERT_TRUE(port);
  ASSERT_NE(*port, 0);
  const auto health = get(*port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result_int(), 200u);
  run.stop();
  ASSERT_TRUE(run.result());
  const auto lines = host_lines(run.capture);
  EXPECT_EQ(count(lines, "Successfully bound to port " + std::to_string(*port)), 1);
  EXPECT_EQ(count(lines, "Starting HTTP/WebRTC server on 0.0.0.0:" + std::to_string(*port)), 1);
  EXPECT_EQ(count(run.capture.messages(), "HTTP Port: " + std::to_string(*port)), 1);
  EXPECT_TRUE(run.app->events().empty());
}

TEST(RunServer, ApiFailureEndsTheRunAfterTheReportWithoutServing) {
  server::RunOptions options;
  // Fails only after the port has been bound and reported, so the error arrives after the report.
  options.build_api =
      [](const engine::ServerConfig&) -> base::Result<std::shared_ptr<platform::rtc::Api>, std::string> {
    return base::unexpected(std::string("Failed to register default interceptors: refused"));
  };
  ServerRun run(Env{{"STUN_URL", "none"}}, std::move(options));
  run.start(4000);
  // The port is still reported before the API is built.
  EXPECT_EQ(run.port(), 4000);
  const auto result = run.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to register default interceptors: refused");
  const auto lines = host_lines(run.capture);
  // The bind line is the last host line: no start or shutdown line follows.
  EXPECT_EQ(lines.back(), "Successfully bound to port 4000");
  // Nothing listens any more: the port is free for the next start.
  asio::io_context ctx;
  // hold_port throws when binding fails, so a clean bind shows the run released the listener.
  EXPECT_NO_THROW(hold_port(ctx, 4000));
}

// A STUN request to the run's responder: the answer's length, or 0 without one.
std::size_t stun_answer(std::uint16_t port) {
  asio::io_context ctx;
  udp::socket client(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  timeval tv{0, 500'000};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto req = stun_test::request(7);
  client.send_to(asio::buffer(req), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::uint8_t buf[64];
  // Not through Asio: its blocking receive waits past the socket's time-out.
  const ssize_t n = ::recv(client.native_handle(), buf, sizeof buf, 0);
  // A timed-out receive returns -1, which maps to 0.
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// Uses the error_code overloads so failures don't throw. The port counts as free when a bind to
// any IPv4 address succeeds.
bool udp_port_free(std::uint16_t port) {
  asio::io_context ctx;
  udp::socket s(ctx);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  s.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  return !ec;
}

TEST(RunServer, StunResponderRunsUnlessSwitchedOff) {
  {
    ServerRun run(Env{{"STUN_PORT", "+3479"}});  // the text goes to the responder as configured
    run.start(4000);
    ASSERT_EQ(run.port(), 4000);
    ASSERT_TRUE(
        eventually([&] { return count(run.capture.messages(), "STUN server listening on 0.0.0.0:+3479") == 1; }));
    // The responder's answer to this request is 32 bytes long.
    EXPECT_EQ(stun_answer(3479), 32u);
    run.stop();
    ASSERT_TRUE(run.result());
    // Aborted at shutdown: the port comes free.
    EXPECT_TRUE(eventually([] { return udp_port_free(3479); }));
  }
  // The three spellings show the off switch ignores case.
  for (const char* off : {"none", "NONE", "None"}) {
    SCOPED_TRACE(off);
    ServerRun run(Env{{"STUN_URL", off}, {"STUN_PORT", "3480"}});
    run.start(4000);
    ASSERT_EQ(run.port(), 4000);
    EXPECT_EQ(get(4000, "GET", "/health")->result_int(), 200u);
    // No UDP socket was opened on the configured STUN port.
    EXPECT_TRUE(udp_port_free(3480));
    run.stop();
    ASSERT_TRUE(run.result());
    for (const auto& line : run.capture.messages()) EXPECT_EQ(line.find("STUN server listening"), std::string::npos);
  }
}

TEST(RunServer, StopClosesEveryPeerConnectionUnderTheLock) {
  ServerRun run(Env{{"STUN_URL", "none"}});
  run.start(4000);
  ASSERT_EQ(run.port(), 4000);
  // The state is handed over just after the port, and the first sweep may hold the table.
  std::shared_ptr<const engine::EngineState> engine;
  // on_engine_state stores the state in the ServerRun; polling waits until that has happened.
  ASSERT_TRUE(eventually([&] { return (engine = run.engine()) != nullptr; }));

  // Two reservations and three live peers, one of which fails to close.
  std::vector<std::shared_ptr<fake::PeerConnection>> peers;
  {
    // block_on runs the lock on the runtime and hands back the write guard. The guard ends with
    // this block, so the table is free again before the health request.
    auto table = async::block_on(run.runtime, [&] { return engine->connections->write(); });
    for (std::string id : {"r-1", "r-2"})
      table->insert(id, engine::ConnectionEntry{"10.0.0.1", {}, nullptr, async::wall_now()});
    for (std::string id : {"p-1", "p-2", "p-3"}) {
      auto pc = std::make_shared<fake::PeerConnection>(platform::rtc::Configuration{});
      // p-2's close reports an error. The run must still close the others and end successfully.
      if (id == "p-2") pc->script.close = base::unexpected(std::string("close failed"));
      peers.push_back(pc);
      table->insert(id, engine::ConnectionEntry{"10.0.0.2", engine::make_shared_counter(), pc, async::wall_now()});
    }
  }
  const auto health = get(4000, "GET", "/health");
  ASSERT_TRUE(health);
  // The health count includes both reservations and live peers: 2 + 3 = 5.
  EXPECT_NE(health->body().find("\"total_connections\":5"), std::string::npos);

  run.stop();
  ASSERT_TRUE(run.result());
  // Each peer is closed exactly once, the failing one included.
  for (auto& pc : peers) EXPECT_EQ(pc->closes(), 1);
  // try_write succeeds because the lock is free again. The table is empty, so reservations were
  // removed too.
  EXPECT_EQ(engine->connections->try_write()->size(), 0u);

  auto lines = host_lines(run.capture);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.back(), "Server shutdown complete.");
  // The three closing lines sit just before the final line, in no fixed order, so they are sorted
  // first. Reservations produce no closing line.
  std::vector<std::string> closing(lines.end() - 4, lines.end() - 1);
  std::sort(closing.begin(), closing.end());
  EXPECT_EQ(closing, (std::vector<std::string>{"Closing peer connection: p-1", "Closing peer connection: p-2",
                                               "Closing peer connection: p-3"}));
  // The line just before the three closing lines.
  EXPECT_EQ(lines.end()[-5], "Shutdown signal received, closing server...");
}

TEST(RunServer, StopFormsAllEndTheSameWay) {
  // Empty sends on the channel; DroppedSender drops the sender; BeforeServing stops from inside
  // on_engine_state; PortReceiverGone discards the port receiver at start.
  enum class Stop { Empty, DroppedSender, BeforeServing, PortReceiverGone };
  for (auto form : {Stop::Empty, Stop::DroppedSender, Stop::BeforeServing, Stop::PortReceiverGone}) {
    SCOPED_TRACE(static_cast<int>(form));
    server::RunOptions options;
    // The hook captures this pointer by reference and only runs after start(), by which time it
    // has been set.
    ServerRun* self = nullptr;
    if (form == Stop::BeforeServing) {
      // Sent once the port is out but before serving begins: it waits in the channel.
      options.on_engine_state = [&self](std::shared_ptr<const engine::EngineState>) { self->stop(); };
    }
    ServerRun run(Env{{"STUN_URL", "none"}}, std::move(options));
    self = &run;
    // For PortReceiverGone, the receiver is dropped at start, so the run's port report has no one
    // to receive it.
    run.start(4000, form != Stop::PortReceiverGone);
    if (form == Stop::PortReceiverGone) {
      // Runs on without anyone to report to, until the stop.
      ASSERT_TRUE(eventually([&] {
        // Without a port report, polling health is the only sign that serving has begun.
        auto r = get(4000, "GET", "/health");
        return r && r->result_int() == 200;
      }));
      run.stop();
    } else {
      ASSERT_EQ(run.port(), 4000);
      if (form == Stop::Empty) run.stop();
      if (form == Stop::DroppedSender) run.drop_shutdown_sender();
    }
    ASSERT_TRUE(run.result());
    const auto lines = host_lines(run.capture);
    ASSERT_GE(lines.size(), 3u);
    // Every form ends with the same three host lines.
    EXPECT_EQ(lines.end()[-3], "Starting HTTP/WebRTC server on 0.0.0.0:4000");
    EXPECT_EQ(lines.end()[-2], "Shutdown signal received, closing server...");
    EXPECT_EQ(lines.end()[-1], "Server shutdown complete.");
  }
}

}  // namespace
