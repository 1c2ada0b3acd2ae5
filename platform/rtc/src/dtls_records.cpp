#include "dtls_records.hpp"

#include <algorithm>

namespace platform::rtc::detail {

std::size_t dtls_datagram_end(std::span<const std::uint8_t> pending, std::size_t start, std::size_t mtu) {
  std::size_t end = start;
  while (end < pending.size()) {
    std::size_t record = kDtlsRecordHeader;
    if (end + kDtlsRecordHeader <= pending.size()) {
      record += (std::size_t(pending[end + 11]) << 8) | pending[end + 12];
    }
    record = std::min(record, pending.size() - end);
    if (end > start && end + record - start > mtu) return end;
    end += record;
  }
  return end;
}

}  // namespace platform::rtc::detail
