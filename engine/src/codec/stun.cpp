/*
 * Recognises a STUN binding request by its message type and magic cookie, and answers it with a
 * binding success that echoes the request's transaction ID and carries the sender's address as an
 * XOR-mapped address.
 */
#include "engine/stun.hpp"

#include "stun/message.hpp"

#include <algorithm>
#include <cstring>

namespace engine {

namespace stun = platform::stun;

bool is_stun_binding_request(std::span<const std::uint8_t> d) {
  return d.size() >= STUN_HEADER_SIZE && (d[0] << 8 | d[1]) == stun::kBindingRequest &&
         (std::uint32_t(d[4]) << 24 | std::uint32_t(d[5]) << 16 | std::uint32_t(d[6]) << 8 | d[7]) ==
             stun::kMagicCookie;
}

std::array<std::uint8_t, STUN_RESPONSE_SIZE> build_stun_response(std::span<const std::uint8_t> request,
                                                                 std::array<std::uint8_t, 4> address,
                                                                 std::uint16_t port) {
  stun::Address sender{false, {}, port};
  std::copy(address.begin(), address.end(), sender.bytes.begin());
  // The request must hold at least 20 bytes, since its 12-byte transaction ID at offset 8 is
  // echoed.
  stun::Builder response(stun::kBindingSuccess, request.subspan(8, 12));
  response.add_xor_address(stun::attribute::kXorMappedAddress, sender);
  std::array<std::uint8_t, STUN_RESPONSE_SIZE> r{};
  // Copies at most the array's size; any shortfall stays zero.
  std::memcpy(r.data(), response.bytes().data(), std::min(r.size(), response.bytes().size()));
  return r;
}

}  // namespace engine
