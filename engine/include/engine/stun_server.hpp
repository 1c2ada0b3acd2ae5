#pragma once
// The engine's own STUN responder: answers IPv4 Binding requests on one UDP port with
// the sender's address, so that peers on the LAN learn their server-reflexive address
// from this machine.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace engine {

// Pause after a failed receive before the next one.
inline constexpr std::chrono::milliseconds STUN_ERROR_PAUSE{100};

// Binds a UDP socket to `bind_address` ("0.0.0.0:3478", "[::1]:3478", "host:port") and
// answers requests until cancelled. When the address cannot be bound it logs a WARN
// naming the address and the reason, and ends. A datagram longer than the receive buffer
// is dropped at once; only a failed receive pauses for STUN_ERROR_PAUSE. Their lines, and
// a failed send's, are limited per sender address as platform::log::SourceLines says.
boost::asio::awaitable<void> run_stun_server(std::string bind_address);

}  // namespace engine
