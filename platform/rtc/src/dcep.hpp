#pragma once
// Data channel establishment (RFC 8832) and the payload identifiers (RFC 8831 8, RFC 8832 8.1).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace platform::rtc::detail {

namespace ppid {
inline constexpr std::uint32_t kDcep = 50;
inline constexpr std::uint32_t kString = 51;
inline constexpr std::uint32_t kBinary = 53;
inline constexpr std::uint32_t kStringEmpty = 56;
inline constexpr std::uint32_t kBinaryEmpty = 57;
}  // namespace ppid

// How a channel's messages travel, as its opener asked.
struct Reliability {
  enum class Policy { Reliable, MaxRetransmits, MaxLifetime };
  Policy policy = Policy::Reliable;
  std::uint32_t value = 0;  // retransmissions, or lifetime in milliseconds
  bool unordered = false;

  bool operator==(const Reliability&) const = default;
};

struct DcepOpen {
  Reliability reliability;
  std::uint16_t priority = 0;
  std::string label;
  std::string protocol;
};

inline constexpr std::uint8_t kDcepOpen = 0x03;
inline constexpr std::uint8_t kDcepAck = 0x02;

// A DATA_CHANNEL_OPEN message (RFC 8832 5.1; the acknowledgement is the one byte of 5.2),
// or nothing when it is malformed or of an unknown channel type.
std::optional<DcepOpen> parse_dcep_open(std::span<const std::uint8_t> message);

}  // namespace platform::rtc::detail
