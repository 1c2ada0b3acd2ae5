#pragma once
// Test support: a server on a free loopback port, and a blocking raw client with time-outs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.hpp"

namespace platform::http::testing {

using namespace std::chrono_literals;
using TestResponse = boost::beast::http::response<boost::beast::http::string_body>;

// serve() over 127.0.0.1 on a port the system chose, on an io_context run by a few threads.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler, ServeOptions options = {}, int threads = 2)
      : work_(boost::asio::make_work_guard(io_)),
        stop_strand_(boost::asio::make_strand(io_)),
        stop_timer_(stop_strand_) {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor acceptor(io_);
    // Port 0 lets the system pick a free port; local_endpoint() below reads it back, so endpoint()
    // is usable before any thread runs.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(128);
    endpoint_ = acceptor.local_endpoint();
    // With the expiry at max, the wait only ends when stop() cancels it.
    stop_timer_.expires_at(asio::steady_timer::time_point::max());
    auto finished = std::make_shared<std::promise<base::Result<void, boost::system::error_code>>>();
    // The future is taken before spawning, so the test thread can wait on serve()'s outcome from
    // the start.
    done_ = finished->get_future();
    asio::co_spawn(io_, serve(std::move(acceptor), std::move(handler), wait_for_stop(), std::move(options)),
                   [finished](std::exception_ptr e, base::Result<void, boost::system::error_code> r) {
                     // An exception escaping serve() becomes an error result with asio's fault
                     // code, so the future always receives a value.
                     if (e) r = base::unexpected(boost::asio::error::make_error_code(boost::asio::error::fault));
                     finished->set_value(r);
                   });
    // The work guard keeps run() from returning while the io_context briefly has nothing queued.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Order matters: signal the stop, give serve() up to 60 s to finish, then drop the work guard
  // and force io_.stop() so the joins below cannot hang.
  ~LoopbackServer() {
    stop();
    wait_stopped(60s);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  const Endpoint& endpoint() const { return endpoint_; }
  boost::asio::io_context& io() { return io_; }

  // Completes the shutdown signal.
  void stop() {
    boost::asio::post(stop_strand_, [this] {
      stopped_ = true;
      stop_timer_.cancel();
    });
  }
  // True once serve() has returned.
  bool wait_stopped(std::chrono::milliseconds timeout) {
    // Returns false after result() has consumed the future, because get() leaves it invalid.
    return done_.valid() && done_.wait_for(timeout) == std::future_status::ready;
  }
  // Blocks until serve() returns and can be called only once.
  base::Result<void, boost::system::error_code> result() { return done_.get(); }

 private:
  // The check and the wait run on the stop strand, so a stop() that lands between them
  // cannot cancel a wait that has not started yet.
  boost::asio::awaitable<void> wait_for_stop() {
    co_await boost::asio::co_spawn(
        stop_strand_,
        [this]() -> boost::asio::awaitable<void> {
          while (!stopped_) co_await stop_timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        },
        boost::asio::use_awaitable);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::strand<boost::asio::io_context::executor_type> stop_strand_;
  boost::asio::steady_timer stop_timer_;
  std::atomic<bool> stopped_{false};
  Endpoint endpoint_;
  std::future<base::Result<void, boost::system::error_code>> done_;
  std::vector<std::thread> threads_;
};

// A blocking client over a plain socket; every read gives up after `timeout`.
class Client {
 public:
  // Any failure leaves fd_ at -1, which connected() reports. `from` binds a chosen local IPv4
  // source address with port 0, letting one host appear as several client addresses.
  explicit Client(const Endpoint& server, std::chrono::milliseconds timeout = 20s, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    set_timeout(timeout);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close();
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    ::inet_pton(AF_INET, server.address().to_string().c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& o) noexcept : fd_(o.fd_), buffer_(std::move(o.buffer_)) { o.fd_ = -1; }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void set_timeout(std::chrono::milliseconds timeout) {
    // Splits milliseconds into seconds and microseconds, e.g. 1500 ms gives {1, 500000}. The
    // limits apply to both recv and send.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE. A partial
      // send loops on the remainder.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response; nothing when the connection ended, failed or timed out first.
  std::optional<TestResponse> read_response(bool to_head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // skip(true) tells the parser that a response to HEAD has no body, whatever its Content-Length
    // says.
    parser.skip(to_head);
    boost::beast::error_code ec;
    // buffer_ keeps any bytes read past this response for the next call on the same connection.
    boost::beast::http::read(*this, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  // Waits until the server closes the connection (end of stream or reset); false on time-out
  // or when data arrives instead.
  bool closed_by_peer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    // A time-out fails with EAGAIN and counts as not closed, and an arriving byte returns 1, also
    // false.
    return n < 0 && (errno == ECONNRESET || errno == EPIPE);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // SyncReadStream for Beast's parser.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    // Only the first buffer of the sequence is filled; returning fewer bytes than asked is
    // allowed.
    auto b = *boost::asio::buffer_sequence_begin(buffers);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    // Zero from recv means an orderly close, reported as eof so Beast sees the end of the stream.
    ec = n == 0 ? boost::asio::error::make_error_code(boost::asio::error::eof)
                : boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    auto n = read_some(buffers, ec);
    // The throwing overload is also part of the SyncReadStream requirements.
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_ = -1;
  boost::beast::flat_buffer buffer_;
};

// Connecting fails once the listener is closed; a stop closes it soon after the signal.
inline bool refuses_connections(const Endpoint& ep) {
  // Up to 2000 probes 5 ms apart, so the listener has roughly 10 s to close.
  for (int i = 0; i < 2000; ++i) {
    Client probe(ep, 1s);
    if (!probe.connected()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A raw HTTP/1.1 request text.
inline std::string request_text(std::string_view method, std::string_view target,
                                std::vector<std::pair<std::string, std::string>> headers = {},
                                std::optional<std::string> body = std::nullopt) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Content-Length is added only when a body is given; an empty body still gets "Content-Length:
  // 0".
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

// One request on a fresh connection.
inline std::optional<TestResponse> round_trip(const Endpoint& server, const std::string& raw, bool to_head = false) {
  // Uses the default 20 s time-out for both sending and reading.
  Client c(server);
  if (!c.connected() || !c.send(raw)) return std::nullopt;
  return c.read_response(to_head);
}

}  // namespace platform::http::testing
