#pragma once
// Helpers of the STUN responder's tests: requests, a responder on its own thread, a
// client with a generous receive time-out.

#include "engine/stun.hpp"
#include "engine/stun_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace stun_test {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

inline Bytes request(std::uint8_t txid_seed, std::size_t size = 20, std::uint16_t type = 0x0001,
                     std::uint32_t cookie = 0x2112A442) {
  Bytes d(size, 0);
  if (size >= 2) {
    d[0] = static_cast<std::uint8_t>(type >> 8);
    d[1] = static_cast<std::uint8_t>(type);
  }
  for (std::size_t i = 0; i < 4 && 4 + i < size; ++i) d[4 + i] = static_cast<std::uint8_t>(cookie >> (24 - 8 * i));
  for (std::size_t i = 8; i < 20 && i < size; ++i) d[i] = static_cast<std::uint8_t>(txid_seed + i);
  return d;
}

inline std::uint16_t free_udp_port(const udp::endpoint& where) {
  asio::io_context ctx;
  udp::socket s(ctx, where);
  return s.local_endpoint().port();
}

// Runs the responder on its own io_context thread, bound to `address`.
class Responder {
 public:
  explicit Responder(std::string address) {
    asio::co_spawn(ctx_, engine::run_stun_server(std::move(address)),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr e) {
                     error_ = e;
                     ended_.set_value();
                   }));
    // The bind of a literal address happens before the first wait: once the ready
    // handlers have run, the socket is bound (or the task has ended).
    ctx_.poll();
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~Responder() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    asio::post(ctx_, [this] { signal_.emit(asio::cancellation_type::all); });
    EXPECT_EQ(ended_future_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    thread_.join();
    EXPECT_FALSE(error_);
  }
  bool ended_within(std::chrono::seconds s) { return ended_future_.wait_for(s) == std::future_status::ready; }

 private:
  asio::io_context ctx_;
  asio::cancellation_signal signal_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::exception_ptr error_;
  std::thread thread_;
};

class Client {
 public:
  // From the server's own address, or from `from`.
  explicit Client(const udp::endpoint& server, std::optional<asio::ip::address> from = std::nullopt)
      : socket_(ctx_, udp::endpoint(from.value_or(server.address()), 0)), server_(server) {
    timeval tv{20, 0};  // generous: a missing answer fails the test, it does not hang it
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const Bytes& d) { socket_.send_to(asio::buffer(d), server_); }
  Bytes receive() {
    Bytes buf(2000);
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return {};
    buf.resize(n);
    return buf;
  }
  udp::endpoint local() const { return socket_.local_endpoint(); }
  bool nothing_waiting() {
    Bytes buf(64);
    boost::system::error_code ec;
    socket_.non_blocking(true);
    socket_.receive(asio::buffer(buf), 0, ec);
    socket_.non_blocking(false);
    return ec == asio::error::would_block;
  }

 private:
  asio::io_context ctx_;
  udp::socket socket_;
  udp::endpoint server_;
};

inline udp::endpoint loopback_server() {
  const auto lo = asio::ip::make_address("127.0.0.1");
  return {lo, free_udp_port(udp::endpoint(lo, 0))};
}

inline std::string text(const udp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

inline Bytes transaction_id(const Bytes& d) { return d.size() >= 20 ? Bytes(d.begin() + 8, d.begin() + 20) : Bytes{}; }

}  // namespace stun_test
