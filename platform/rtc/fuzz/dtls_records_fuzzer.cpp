// Any bytes as what OpenSSL wrote, any datagram size: the datagrams cover the bytes in
// order, never split a record, and pass the size only with a record alone.
#include "dtls_records.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::rtc::detail;
  if (size < 2) return 0;
  const std::size_t mtu = std::size_t{data[0]} << 8 | data[1];
  std::span<const std::uint8_t> pending(data + 2, size - 2);

  // Where the records end, read plainly.
  std::vector<bool> boundary(pending.size() + 1, false);
  for (std::size_t at = 0; at < pending.size();) {
    std::size_t length = kDtlsRecordHeader;
    if (at + kDtlsRecordHeader <= pending.size()) length += std::size_t{pending[at + 11]} << 8 | pending[at + 12];
    at = std::min(at + length, pending.size());
    boundary[at] = true;
  }

  std::size_t start = 0;
  while (start < pending.size()) {
    const std::size_t end = dtls_datagram_end(pending, start, mtu);
    check(end > start && end <= pending.size() && boundary[end]);
    std::size_t records = 0;
    for (std::size_t at = start + 1; at <= end; ++at) records += boundary[at];
    check(end - start <= mtu || records == 1);
    // Nothing more would have fitted.
    if (end < pending.size()) {
      std::size_t next = end + 1;
      while (!boundary[next]) ++next;
      check(next - start > mtu);
    }
    start = end;
  }
  return 0;
}
