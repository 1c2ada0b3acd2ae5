// Clients that misbehave in bulk, and a process out of file descriptors.

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "http/json_body.hpp"
#include "http/router.hpp"
#include "http_testing/loopback.hpp"

namespace platform::http {
namespace {

using testing::Client;
using testing::LoopbackServer;
using testing::request_text;
using testing::round_trip;
using namespace std::chrono_literals;

Handler health_app() {
  Router router;
  router.route("/health", Method::get, [](Request&) -> boost::asio::awaitable<Response> {
    co_return json(Status::ok, "{\"status\":\"healthy\"}");
  });
  return std::move(router).into_handler();
}

bool answers_health(const Endpoint& ep) {
  auto res = round_trip(ep, request_text("GET", "/health"));
  return res && res->result_int() == 200 && res->body() == "{\"status\":\"healthy\"}";
}

// Sets the soft descriptor limit for the test's life.
class FdLimit {
 public:
  explicit FdLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit want = saved_;
    want.rlim_cur = std::min(soft, saved_.rlim_max);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &want) == 0 && want.rlim_cur == soft;
  }
  ~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(HostileClients, AThousandGarbageConnectionsLeaveTheServerAnswering) {
  constexpr int kConnections = 1000;
  FdLimit limit(2 * kConnections + 500);  // both ends live in this process
  if (!limit.ok()) GTEST_SKIP() << "cannot raise the descriptor limit far enough";

  ServeOptions options;
  options.io_deadline = 60s;
  LoopbackServer server(health_app(), options, 2);

  std::mt19937 rng(12345);
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::vector<Client> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    Client c(server.endpoint(), 20s);
    ASSERT_TRUE(c.connected()) << "connection " << i;
    std::string garbage;
    switch (i % 6) {
      case 0: garbage = random_bytes(1 + rng() % 2000); break;
      case 1: garbage = "GET /health HTTP/1.1\r\nHost: x\r\nX-Half"; break;  // never finished
      case 2: garbage = "POST /health HTTP/1.1\r\nContent-Length: 999999\r\n\r\n" + random_bytes(100); break;
      case 3: garbage = std::string(70000, 'A'); break;                                 // a header line past the limit
      case 4: garbage = "\r\n\r\n\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"; break;  // TLS hello
      case 5: break;                                                                    // silent
    }
    if (!garbage.empty()) c.send(garbage);
    clients.push_back(std::move(c));
  }
  EXPECT_TRUE(answers_health(server.endpoint()));
  clients.clear();
  EXPECT_TRUE(answers_health(server.endpoint()));
  server.stop();
  EXPECT_TRUE(server.wait_stopped(60s));
}

TEST(HostileClients, RunningOutOfDescriptorsPausesAcceptingButDoesNotEndServing) {
  // Not a std::promise: the error comes while no descriptor is left, and UBSan's check of a
  // virtual call it has not seen before (the promise's first) needs one, for a pipe.
  std::mutex mutex;
  std::condition_variable reported;
  std::optional<boost::system::error_code> first_error;
  ServeOptions options;
  options.accept_retry_pause = 20ms;
  options.on_accept_error = [&](const boost::system::error_code& ec) {
    std::lock_guard lock(mutex);
    if (!first_error) first_error = ec;
    reported.notify_all();
  };
  LoopbackServer server(health_app(), options, 2);
  ASSERT_TRUE(answers_health(server.endpoint()));

  FdLimit limit(512);
  ASSERT_TRUE(limit.ok());
  std::vector<int> fillers;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());  // exactly one descriptor left: the client's own socket
  fillers.pop_back();
  Client c(server.endpoint(), 20s);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(request_text("GET", "/health")));

  bool got_error = false;
  {
    std::unique_lock lock(mutex);
    got_error = reported.wait_for(lock, 20s, [&] { return first_error.has_value(); });
  }
  for (int fd : fillers) ::close(fd);
  ASSERT_TRUE(got_error);
  EXPECT_EQ(*first_error, boost::asio::error::no_descriptors);
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_TRUE(answers_health(server.endpoint()));
}

// Idle connections up to the caps: the ones over a cap are closed at once, those under it
// stay, and a place given back (by a connection ending) is taken again.
TEST(HostileClients, ConnectionsOverTheCapsAreClosedAndTheirPlacesComeBack) {
  ServeOptions options;
  options.max_connections = 5;
  options.max_connections_per_address = 2;
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> refused;
  options.on_connection_refused = [&](const boost::asio::ip::address& from, bool per_address, std::size_t) {
    std::lock_guard lock(mutex);
    refused.emplace_back(from.to_string(), per_address);
  };
  LoopbackServer server(health_app(), options, 2);
  auto served = [&](Client& c) {
    if (!c.send(request_text("GET", "/health"))) return false;
    auto res = c.read_response();
    return res && res->result_int() == 200;
  };

  std::vector<std::unique_ptr<Client>> idle;
  auto connect = [&](const char* from) {
    idle.push_back(std::make_unique<Client>(server.endpoint(), 20s, from));
    return idle.back().get();
  };
  Client* a1 = connect("127.0.0.2");
  Client* a2 = connect("127.0.0.2");
  // One over a cap is told so, and closed.
  auto refused_with = [](Client& c, const std::string& text) {
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 503);
    EXPECT_EQ(res->body(), text);
    EXPECT_EQ((*res)[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_FALSE(res->keep_alive());
    EXPECT_TRUE(c.closed_by_peer());
  };
  Client* a3 = connect("127.0.0.2");
  ASSERT_TRUE(a3->connected());
  refused_with(*a3, "Too many connections from this address, try again later");
  Client* b1 = connect("127.0.0.3");
  Client* b2 = connect("127.0.0.3");
  Client* c1 = connect("127.0.0.4");
  Client* d1 = connect("127.0.0.5");
  ASSERT_TRUE(d1->connected());
  // The request it sent at once does not turn the close into a reset that loses the answer.
  ASSERT_TRUE(d1->send(request_text("GET", "/health")));
  refused_with(*d1, "Too many connections, try again later");
  // Those admitted are served, keep-alive.
  for (Client* c : {a1, a2, b1, b2, c1}) EXPECT_TRUE(served(*c));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(refused, (std::vector<std::pair<std::string, bool>>{{"127.0.0.2", true}, {"127.0.0.5", false}}));
  }

  // An address's place and a place in all come back when a connection ends.
  a1->close();
  Client* again = nullptr;
  for (int attempt = 0; attempt < 200 && !again; ++attempt) {
    auto* c = connect("127.0.0.2");
    c->set_timeout(2s);
    if (served(*c)) {
      again = c;
    } else {
      c->close();  // a slow answer must not keep the place it may have taken
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(again) << "the place given back is taken again";
  EXPECT_TRUE(served(*a2));
}

// A request head must arrive whole within the header deadline, however the client spreads
// it out; the deadline runs again for each request of a keep-alive connection, and a body
// after the head has a deadline of its own. Each row: what the client does, whether it is served.
TEST(HostileClients, AConnectionWithoutARequestHeadInTimeIsClosed) {
  ServeOptions options;
  options.io_deadline = 60s;  // far beyond the waits below: only the header deadline can act
  options.header_deadline = 1s;
  Router router;
  router.route("/echo", Method::post, [](Request& request) -> boost::asio::awaitable<Response> {
    auto body = co_await request.read_body(1024);
    co_return text(Status::ok, body ? *body : "?");
  });
  LoopbackServer server(std::move(router).into_handler(), options, 2);

  enum class Step { Trickle, Idle, ServedThenIdle, SlowBody };
  const struct {
    const char* name;
    Step step;
  } rows[] = {
      {"a head trickled a byte every 200 ms", Step::Trickle},
      {"nothing sent", Step::Idle},
      {"one request served, then nothing", Step::ServedThenIdle},
      {"a head in time and a body after the deadline", Step::SlowBody},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(server.endpoint(), 20s);
    ASSERT_TRUE(c.connected());
    const auto start = std::chrono::steady_clock::now();
    switch (row.step) {
      case Step::Trickle:
        for (char ch : std::string("GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: ")) {
          if (!c.send(std::string(1, ch))) break;
          std::this_thread::sleep_for(200ms);
        }
        break;
      case Step::Idle: break;
      case Step::ServedThenIdle: {
        ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
        auto res = c.read_response();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body(), "hi");
        break;
      }
      case Step::SlowBody: {
        ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n"));
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(c.send("ok"));
        auto res = c.read_response();
        ASSERT_TRUE(res) << "a body may take longer than the head's deadline";
        EXPECT_EQ(res->body(), "ok");
        continue;
      }
    }
    EXPECT_TRUE(c.closed_by_peer());
    // Closed at the deadline, not at the io_deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
}

// A body that does not arrive whole within the body deadline, asked for with
// "Expect: 100-continue" or not, gets 408 before the close rather than a silent close at
// the io_deadline; one in time is served. Each row: what the client sends after the head,
// and the answer.
TEST(HostileClients, ABodyNotInTimeIsAnswered408BeforeTheClose) {
  ServeOptions options;
  options.io_deadline = 60s;  // far beyond the waits below: only the body deadline can act
  options.body_deadline = 1s;
  Router router;
  router.route("/echo", Method::post, [](Request& request) -> boost::asio::awaitable<Response> {
    auto body = co_await read_json<std::string>(
        request, [](std::string_view b) -> base::Result<std::string, JsonError> { return std::string(b); });
    if (!body) co_return std::move(body.error());
    co_return text(Status::ok, *body);
  });
  LoopbackServer server(std::move(router).into_handler(), options, 2);

  enum class Step { Nothing, ContinueThenNothing, Trickle, InTime };
  const struct {
    const char* name;
    Step step;
    int status;
  } rows[] = {
      {"no body", Step::Nothing, 408},
      {"100-continue asked, then no body", Step::ContinueThenNothing, 408},
      {"a body trickled a byte every 300 ms", Step::Trickle, 408},
      {"a body whole after 300 ms", Step::InTime, 200},
  };
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 12\r\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(server.endpoint(), 20s);
    ASSERT_TRUE(c.connected());
    const auto start = std::chrono::steady_clock::now();
    switch (row.step) {
      case Step::Nothing: ASSERT_TRUE(c.send(head + "\r\n")); break;
      case Step::ContinueThenNothing: {
        ASSERT_TRUE(c.send(head + "Expect: 100-continue\r\n\r\n"));
        auto interim = c.read_response();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->result_int(), 100);
        break;
      }
      case Step::Trickle:
        ASSERT_TRUE(c.send(head + "\r\n"));
        for (char ch : std::string("[\"abcdefgh")) {  // 10 of the 12 bytes, over 3 s
          if (!c.send(std::string(1, ch))) break;
          std::this_thread::sleep_for(300ms);
        }
        break;
      case Step::InTime:
        ASSERT_TRUE(c.send(head + "\r\n"));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(c.send("[\"abcdefgh\"]"));
        break;
    }
    auto res = c.read_response();
    ASSERT_TRUE(res) << "no answer before the close";
    EXPECT_EQ(res->result_int(), row.status);
    if (row.status == 408) {
      EXPECT_EQ(res->body(), "Failed to buffer the request body: timed out");
      EXPECT_FALSE(res->keep_alive());
      EXPECT_TRUE(c.closed_by_peer());
      EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "answered before the deadline";
    } else {
      EXPECT_EQ(res->body(), "[\"abcdefgh\"]");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

}  // namespace
}  // namespace platform::http
