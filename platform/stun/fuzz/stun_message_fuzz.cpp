// Arbitrary datagrams into the STUN reader: whatever it accepts must check and re-write
// without reading outside the message.
#include "stun/credentials.hpp"
#include "stun/message.hpp"

#include <cstddef>
#include <cstdint>

using namespace platform::stun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = parse({data, size});
  if (!message) return 0;
  (void)integrity_matches(*message, "VOkJxbRl1RmTxUk/WvJxBt");
  (void)signed_by_peer(*message, {"evtj", "VOkJxbRl1RmTxUk/WvJxBt", "h6vY", "VOkJxbRl1RmTxUk/WvJxBt"});
  // What was read writes back into a message that reads the same.
  Builder b(message->type, message->transaction_id());
  if (!message->username.empty()) b.add(attribute::kUsername, message->username);
  if (message->mapped) b.add_xor_address(attribute::kXorMappedAddress, *message->mapped);
  b.add_integrity("key").add_fingerprint();
  if (!b.ok()) return 0;
  auto again = parse(b.bytes());
  if (!again || again->type != message->type || again->username != message->username ||
      !integrity_matches(*again, "key") || again->mapped.has_value() != message->mapped.has_value()) {
    __builtin_trap();
  }
  if (again->mapped &&
      (again->mapped->port != message->mapped->port || again->mapped->bytes != message->mapped->bytes)) {
    __builtin_trap();
  }
  return 0;
}
