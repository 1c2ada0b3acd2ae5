// Any input either parses into an offer the answer writer can answer, or fails cleanly.
// What the answer takes from the offer (mids, kinds, formats) carries no control byte.
#include "sdp.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::rtc::sdp;
  auto offer = parse_offer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (offer) {
    AnswerParams params{"abcd", "0123456789abcdefghijkl", "AB:CD", Setup::Passive, 1, 5000, 262144};
    auto answer = write_answer(*offer, params, {"candidate:1 1 udp 1 10.0.0.1 9 typ host"}, true);
    if (answer.empty() || offer->candidates.size() > kMaxCandidates) __builtin_trap();
    // Only whole lines ending in CRLF: nothing of the offer brings a control byte along.
    for (std::size_t i = 0; i < answer.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(answer[i]);
      if (c == '\r' && i + 1 < answer.size() && answer[i + 1] == '\n') {
        ++i;
      } else if (c < 0x20) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
