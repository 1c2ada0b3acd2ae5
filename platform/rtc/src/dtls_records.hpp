#pragma once
// Packing DTLS records into datagrams. Pure: no OpenSSL, so the fuzz build compiles it
// alone.

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::rtc::detail {

// A DTLS record's header is 13 bytes, its length in the last two (RFC 6347 4.1).
inline constexpr std::size_t kDtlsRecordHeader = 13;

// Where the datagram that starts at `start` of `pending` (whole records, as OpenSSL wrote
// them) ends: as many whole records as fit in `mtu` bytes, and at least one, however
// long. A record cut short (or a header) at the end goes as it is.
std::size_t dtls_datagram_end(std::span<const std::uint8_t> pending, std::size_t start, std::size_t mtu);

}  // namespace platform::rtc::detail
