#include "dcep.hpp"

namespace platform::rtc::detail {
namespace {

// Channel types (RFC 8832 5.1): the high bit asks for unordered delivery, the low bits
// the policy.
constexpr std::uint8_t kUnorderedBit = 0x80;
constexpr std::uint8_t kReliable = 0x00;
constexpr std::uint8_t kPartialRexmit = 0x01;
constexpr std::uint8_t kPartialTimed = 0x02;
constexpr std::size_t kHeaderSize = 12;

std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         std::uint32_t{b[at + 3]};
}

}  // namespace

std::optional<DcepOpen> parse_dcep_open(std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderSize || message[0] != kDcepOpen) return std::nullopt;
  const std::uint8_t channel_type = message[1];
  const std::size_t label_length = read16(message, 8);
  const std::size_t protocol_length = read16(message, 10);
  if (message.size() < kHeaderSize + label_length + protocol_length) return std::nullopt;

  DcepOpen open;
  open.reliability.unordered = (channel_type & kUnorderedBit) != 0;
  switch (channel_type & ~kUnorderedBit) {
    case kReliable:
      open.reliability.policy = Reliability::Policy::Reliable;
      break;  // the reliability parameter is ignored
    case kPartialRexmit:
      open.reliability.policy = Reliability::Policy::MaxRetransmits;
      open.reliability.value = read32(message, 4);
      break;
    case kPartialTimed:
      open.reliability.policy = Reliability::Policy::MaxLifetime;
      open.reliability.value = read32(message, 4);
      break;
    default: return std::nullopt;
  }
  open.priority = read16(message, 2);
  auto text = message.subspan(kHeaderSize);
  open.label.assign(text.begin(), text.begin() + label_length);
  open.protocol.assign(text.begin() + label_length, text.begin() + label_length + protocol_length);
  return open;
}

}  // namespace platform::rtc::detail
