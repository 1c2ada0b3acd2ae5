#pragma once
// STUN Binding (RFC 5389), the little the responder needs: recognising a request and
// building the one answer it gives, with the sender's address as XOR-MAPPED-ADDRESS.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace engine {

inline constexpr std::size_t STUN_RECV_BUFFER_SIZE = 1500;
inline constexpr std::size_t STUN_HEADER_SIZE = 20;
inline constexpr std::size_t STUN_RESPONSE_SIZE = 32;

// At least a header, type Binding Request, and the magic cookie. Nothing else (length
// field, attributes) is looked at.
bool is_stun_binding_request(std::span<const std::uint8_t> datagram);

// The Binding Success Response to `request` (whose first 20 bytes are a header) for an
// IPv4 sender: the request's transaction ID and XOR-MAPPED-ADDRESS, nothing else.
std::array<std::uint8_t, STUN_RESPONSE_SIZE> build_stun_response(std::span<const std::uint8_t> request,
                                                                 std::array<std::uint8_t, 4> sender_address,
                                                                 std::uint16_t sender_port);

}  // namespace engine
