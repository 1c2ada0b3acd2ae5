#include "stun/message.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace platform::stun {
namespace {

constexpr std::size_t kIntegritySize = 20;
// RFC 5389 15.5: CRC-32 of the message XORed with this.
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

// CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320); only written, never
// checked, so a bitwise loop is enough.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::uint8_t byte : data) {
    c ^= byte;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320 ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFF;
}

// HMAC-SHA1 of `head` with its length field replaced by `length`, then nothing else.
bool hmac_sha1(std::string_view key, std::span<const std::uint8_t> head, std::uint16_t length,
               std::uint8_t (&out)[kIntegritySize]) {
  std::uint8_t header[kHeaderSize];
  std::memcpy(header, head.data(), kHeaderSize);
  put16(header + 2, length);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA1"), 0),
                         OSSL_PARAM_construct_end()};
  std::size_t written = 0;
  bool ok = ctx && EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, header, kHeaderSize) == 1 &&
            EVP_MAC_update(ctx, head.data() + kHeaderSize, head.size() - kHeaderSize) == 1 &&
            EVP_MAC_final(ctx, out, &written, sizeof out) == 1 && written == kIntegritySize;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok;
}

std::optional<Address> read_address(const std::uint8_t* value, std::size_t size, bool xored,
                                    const std::uint8_t* header) {
  if (size < 8) return std::nullopt;
  Address a;
  a.port = be16(value + 2);
  if (xored) a.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (value[1] == 0x01) {
    for (int i = 0; i < 4; ++i) a.bytes[i] = value[4 + i] ^ (xored ? header[4 + i] : 0);
  } else if (value[1] == 0x02 && size >= 20) {
    a.v6 = true;
    for (int i = 0; i < 16; ++i) a.bytes[i] = value[4 + i] ^ (xored ? header[4 + i] : 0);  // cookie, then the id
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace

std::optional<Message> parse(std::span<const std::uint8_t> datagram) {
  const std::uint8_t* p = datagram.data();
  const std::size_t n = datagram.size();
  // RFC 7983 7: a first byte of 0-3 (the rest of RFC 5389's two zero bits is DTLS's); the
  // length a multiple of four that ends the datagram (RFC 5389 6).
  if (n < kHeaderSize || p[0] > 3 || be32(p + 4) != kMagicCookie) return std::nullopt;
  const std::size_t body = be16(p + 2);
  if (body % 4 != 0 || kHeaderSize + body != n) return std::nullopt;
  Message m;
  m.type = be16(p);
  m.bytes = datagram;
  std::optional<Address> plain;
  std::size_t at = kHeaderSize;
  while (at < n) {
    if (at + 4 > n) return std::nullopt;
    const std::uint16_t type = be16(p + at), size = be16(p + at + 2);
    const std::size_t padded = (size + 3u) & ~std::size_t{3};
    if (at + 4 + padded > n) return std::nullopt;
    const std::uint8_t* value = p + at + 4;
    if (m.integrity_at == 0) {
      switch (type) {
        case attribute::kUsername: m.username = {reinterpret_cast<const char*>(value), size}; break;
        case attribute::kMessageIntegrity:
          if (size != kIntegritySize) return std::nullopt;
          m.integrity_at = at;
          break;
        case attribute::kXorMappedAddress:
          if (!m.mapped) m.mapped = read_address(value, size, true, p);
          break;
        case attribute::kMappedAddress:
          if (!plain) plain = read_address(value, size, false, p);
          break;
        default: break;
      }
    }
    at += 4 + padded;
  }
  if (!m.mapped) m.mapped = plain;
  return m;
}

bool integrity_matches(const Message& message, std::string_view key) {
  if (message.integrity_at == 0) return false;
  const std::size_t end = message.integrity_at + 4 + kIntegritySize;
  std::uint8_t expected[kIntegritySize];
  if (!hmac_sha1(key, message.bytes.first(message.integrity_at), static_cast<std::uint16_t>(end - kHeaderSize),
                 expected)) {
    return false;
  }
  return CRYPTO_memcmp(expected, message.bytes.data() + message.integrity_at + 4, kIntegritySize) == 0;
}

Builder::Builder(std::uint16_t type, std::span<const std::uint8_t> transaction_id) {
  put16(buffer_.data(), type);
  put32(buffer_.data() + 4, kMagicCookie);
  std::memcpy(buffer_.data() + 8, transaction_id.data(), std::min<std::size_t>(transaction_id.size(), 12));
}

void Builder::set_length(std::size_t body) { put16(buffer_.data() + 2, static_cast<std::uint16_t>(body)); }

Builder& Builder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  const std::size_t padded = (value.size() + 3u) & ~std::size_t{3};
  if (!ok_ || value.size() > 0xFFFF || length_ + 4 + padded > buffer_.size()) {
    ok_ = false;
    return *this;
  }
  std::uint8_t* at = buffer_.data() + length_;
  put16(at, type);
  put16(at + 2, static_cast<std::uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(at + 4, value.data(), value.size());
  std::memset(at + 4 + value.size(), 0, padded - value.size());
  length_ += 4 + padded;
  set_length(length_ - kHeaderSize);
  return *this;
}

Builder& Builder::add(std::uint16_t type, std::string_view value) {
  return add(type, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

Builder& Builder::add_xor_address(std::uint16_t type, const Address& address) {
  std::uint8_t value[20] = {0, static_cast<std::uint8_t>(address.v6 ? 0x02 : 0x01)};
  put16(value + 2, address.port ^ static_cast<std::uint16_t>(kMagicCookie >> 16));
  const std::size_t size = address.v6 ? 16 : 4;
  for (std::size_t i = 0; i < size; ++i) value[4 + i] = address.bytes[i] ^ buffer_[4 + i];  // cookie, then the id
  return add(type, std::span<const std::uint8_t>(value, 4 + size));
}

Builder& Builder::add_integrity(std::string_view key) {
  if (!ok_ || length_ + 4 + kIntegritySize > buffer_.size()) {
    ok_ = false;
    return *this;
  }
  std::uint8_t mac[kIntegritySize];
  if (!hmac_sha1(key, bytes(), static_cast<std::uint16_t>(length_ + 4 + kIntegritySize - kHeaderSize), mac)) {
    ok_ = false;
    return *this;
  }
  return add(attribute::kMessageIntegrity, std::span<const std::uint8_t>(mac, kIntegritySize));
}

Builder& Builder::add_fingerprint() {
  if (!ok_ || length_ + 8 > buffer_.size()) {
    ok_ = false;
    return *this;
  }
  set_length(length_ + 8 - kHeaderSize);
  std::uint8_t value[4];
  put32(value, crc32(bytes()) ^ kFingerprintXor);
  return add(attribute::kFingerprint, std::span<const std::uint8_t>(value, 4));
}

}  // namespace platform::stun
