// Clients that misbehave in bulk, and a process out of file descriptors.

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <random>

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
      case 3: garbage = std::string(70000, 'A'); break;  // a header line past the limit
      case 4: garbage = "\r\n\r\n\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"; break;  // TLS hello
      case 5: break;                                                                     // silent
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
  std::promise<boost::system::error_code> first_error;
  std::atomic<bool> reported{false};
  ServeOptions options;
  options.accept_retry_pause = 20ms;
  options.on_accept_error = [&](const boost::system::error_code& ec) {
    if (!reported.exchange(true)) first_error.set_value(ec);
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

  auto error = first_error.get_future();
  ASSERT_EQ(error.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(error.get(), boost::asio::error::no_descriptors);

  for (int fd : fillers) ::close(fd);
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_TRUE(answers_health(server.endpoint()));
}

}  // namespace
}  // namespace platform::http
