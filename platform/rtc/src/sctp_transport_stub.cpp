// Placeholder until the SCTP association is built: an association that never comes up.
#include "sctp_transport.hpp"

namespace platform::rtc::detail {
namespace {

class NullSctpTransport final : public SctpTransport {
 public:
  void start() override {}
  void receive_packet(std::span<const std::uint8_t>) override {}
  void close() override {}
};

}  // namespace

std::shared_ptr<SctpTransport> SctpTransport::create(GMainContext*, SctpParameters, SctpCallbacks) {
  return std::make_shared<NullSctpTransport>();
}

}  // namespace platform::rtc::detail
