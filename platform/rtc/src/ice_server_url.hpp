#pragma once
// ICE server URLs (RFC 7064 / RFC 7065): "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]",
// "turns:...".

#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::rtc::detail {

struct IceServerUrl {
  enum class Scheme { Stun, Turn, Turns };
  Scheme scheme = Scheme::Stun;
  std::string host;  // a name, or an address without brackets
  std::uint16_t port = 3478;
};

base::Result<IceServerUrl, std::string> parse_ice_server_url(std::string_view url);

}  // namespace platform::rtc::detail
