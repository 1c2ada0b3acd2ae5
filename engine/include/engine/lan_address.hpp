#pragma once
// The detection of the local address the machine uses for its default route.

#include <cstdint>
#include <optional>
#include <string>

namespace engine {

// Where detect_lan_ip asks the route to. Nothing is ever sent there.
struct LanProbeTarget {
  std::string address = "8.8.8.8";
  std::uint16_t port = 80;
};

// The local IPv4 address (dotted decimal) that the system would send from to reach
// `target`, learnt from a connected UDP socket; nothing when it cannot tell.
std::optional<std::string> detect_lan_ip(const LanProbeTarget& target = {});

}  // namespace engine
