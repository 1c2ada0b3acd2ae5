/*
 * Makes connection IDs as version-4 UUID text: 16 random bytes with version and variant bits
 * forced, written as lowercase hex. The default source is OpenSSL's RAND_bytes, whose queued error
 * text is appended on failure.
 */
#include "engine/connection_id.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace engine {

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
  // Byte 6's top nibble becomes 4; byte 8's top two bits become 10, so 0xFF becomes 0xBF.
  b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

base::Result<std::string, std::string> new_connection_id(const RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  if (!random(bytes)) return base::unexpected("the system random source failed");
  return format_uuid_v4(bytes);
}

base::Result<std::string, std::string> new_connection_id() {
  std::string reason;
  auto id = new_connection_id([&reason](std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return true;
    char text[256] = "unknown error";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    reason = text;
    return false;
  });
  if (!id && !reason.empty()) return base::unexpected(id.error() + ": " + reason);
  return id;
}

}  // namespace engine
