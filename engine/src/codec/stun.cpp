#include "engine/stun.hpp"

#include <cstring>

namespace engine {
namespace {
constexpr std::uint8_t kMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};
}

bool is_stun_binding_request(std::span<const std::uint8_t> d) {
  return d.size() >= STUN_HEADER_SIZE && d[0] == 0x00 && d[1] == 0x01 &&
         std::memcmp(d.data() + 4, kMagicCookie, 4) == 0;
}

std::array<std::uint8_t, STUN_RESPONSE_SIZE> build_stun_response(
    std::span<const std::uint8_t> request, std::array<std::uint8_t, 4> address,
    std::uint16_t port) {
  std::array<std::uint8_t, STUN_RESPONSE_SIZE> r{};
  r[0] = 0x01;  // Binding Success Response
  r[1] = 0x01;
  r[2] = 0x00;  // length: one 12-byte attribute
  r[3] = 0x0C;
  std::memcpy(&r[4], kMagicCookie, 4);
  std::memcpy(&r[8], request.data() + 8, 12);  // transaction ID
  r[20] = 0x00;  // XOR-MAPPED-ADDRESS
  r[21] = 0x20;
  r[22] = 0x00;
  r[23] = 0x08;
  r[24] = 0x00;
  r[25] = 0x01;  // IPv4
  const std::uint16_t x_port = port ^ 0x2112;
  r[26] = static_cast<std::uint8_t>(x_port >> 8);
  r[27] = static_cast<std::uint8_t>(x_port & 0xFF);
  for (int i = 0; i < 4; ++i) r[28 + i] = address[i] ^ kMagicCookie[i];
  return r;
}

}  // namespace engine
