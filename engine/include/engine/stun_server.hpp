#pragma once
// The engine's own STUN responder: answers IPv4 Binding requests on one UDP port with
// the sender's address, so that peers on the LAN learn their server-reflexive address
// from this machine.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace engine {

// Pause after a failed receive before the next one.
inline constexpr std::chrono::milliseconds STUN_ERROR_PAUSE{100};

// Counts events of one kind and says when to write a line about them: the first at once,
// then at most once per period, each line covering the events since the one before, so a
// flood from one sender costs a line a second.
class ReportGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReportGate(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}
  // 0: no line now (the event is counted); otherwise the events the line covers, this one included.
  std::uint64_t note(Clock::time_point now) {
    ++pending_;
    if (reported_ && now - *reported_ < period_) return 0;
    reported_ = now;
    const auto covered = pending_;
    pending_ = 0;
    return covered;
  }

 private:
  Clock::duration period_;
  std::optional<Clock::time_point> reported_;
  std::uint64_t pending_ = 0;
};

// Binds a UDP socket to `bind_address` ("0.0.0.0:3478", "[::1]:3478", "host:port") and
// answers requests until cancelled. When the address cannot be bound it logs a WARN
// naming the address and the reason, and ends. A datagram longer than the receive buffer
// is dropped at once (a WARN a second at most, with the count); only a failed receive
// pauses for STUN_ERROR_PAUSE, its ERROR line also at most once a second.
boost::asio::awaitable<void> run_stun_server(std::string bind_address);

}  // namespace engine
