#include "dcep.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto open = platform::rtc::detail::parse_dcep_open({data, size});
  if (open && 12 + open->label.size() + open->protocol.size() > size) __builtin_trap();
  return 0;
}
