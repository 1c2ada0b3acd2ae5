// Any bytes: the reader never crashes; whatever it accepts, the reply it writes reads
// back as the same message and writes back to the same bytes. Besides the bytes
// themselves, each input is also tried as an extra member's value and as the text of
// "data" inside a valid packet, so the fuzzer reaches deep into both without having to
// find a valid packet first.
#include "engine/ping_message.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(std::span<const std::uint8_t> payload) {
  auto message = engine::parse_ping_message(payload);
  if (!message) return;
  message->s_rx = payload.size();
  std::vector<std::uint8_t> reply;
  engine::write_ping_reply(*message, reply);

  auto again = engine::parse_ping_message(reply);
  if (!again || again->seq != message->seq || again->timestamp != message->timestamp || again->s_rx != message->s_rx ||
      again->data.has_value() != message->data.has_value())
    std::abort();
  if (message->data && again->data->decode() != message->data->decode()) std::abort();

  std::vector<std::uint8_t> second;
  engine::write_ping_reply(*again, second);
  if (second != reply) std::abort();
}

void check_wrapped(const char* before, const std::uint8_t* data, std::size_t size, const char* after) {
  std::vector<std::uint8_t> payload(before, before + std::strlen(before));
  payload.insert(payload.end(), data, data + size);
  payload.insert(payload.end(), after, after + std::strlen(after));
  check(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check({data, size});
  check_wrapped("{\"seq\":1,\"x\":", data, size, ",\"timestamp\":2}");
  check_wrapped("[1,2,3,\"", data, size, "\"]");
  return 0;
}
