#pragma once
// STUN messages (RFC 5389) as ICE uses them: read in place from a datagram, and written
// into a fixed buffer, with short-term-credential MESSAGE-INTEGRITY and FINGERPRINT.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;

// Attribute types (RFC 5389 18.2, RFC 8445 16.1).
namespace attribute {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace attribute

struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first four for IPv4
  std::uint16_t port = 0;
};

// A message read in place; its spans point into the datagram it was read from.
struct Message {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> bytes;  // the whole message, header included
  std::string_view username;            // empty when absent
  std::size_t integrity_at = 0;         // offset of MESSAGE-INTEGRITY; 0 when absent
  std::optional<Address> mapped;        // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS

  std::span<const std::uint8_t> transaction_id() const { return bytes.subspan(8, 12); }
};

// A first byte of 0-3, a header with the magic cookie, a length that fills the datagram exactly, and attributes
// that fit in it (RFC 5389 6 and 15); anything else is not a STUN message.
std::optional<Message> parse(std::span<const std::uint8_t> datagram);

// RFC 5389 15.4: the HMAC-SHA1 over the message up to MESSAGE-INTEGRITY, with the header's
// length as if the message ended there. `key` is the short-term password. Attributes after
// it other than FINGERPRINT are ignored, as the RFC asks.
bool integrity_matches(const Message& message, std::string_view key);

// Writes one message into a buffer of its own: the attributes in the order added, then
// MESSAGE-INTEGRITY and FINGERPRINT if asked for, each once and last.
class Builder {
 public:
  Builder(std::uint16_t type, std::span<const std::uint8_t> transaction_id);
  // Past the buffer's end an attribute is left out and ok() turns false.
  Builder& add(std::uint16_t type, std::span<const std::uint8_t> value);
  Builder& add(std::uint16_t type, std::string_view value);
  Builder& add_xor_address(std::uint16_t type, const Address& address);
  Builder& add_integrity(std::string_view key);
  Builder& add_fingerprint();

  bool ok() const { return ok_; }
  std::span<const std::uint8_t> bytes() const { return {buffer_.data(), length_}; }

 private:
  void set_length(std::size_t body);
  std::array<std::uint8_t, 576> buffer_{};  // RFC 5389 7.1: fits any path's MTU
  std::size_t length_ = kHeaderSize;
  bool ok_ = true;
};

}  // namespace platform::stun
