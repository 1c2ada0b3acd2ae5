#pragma once
// The WebRTC API object every peer connection of one server run is created from.

#include "base/result.hpp"
#include "engine/lan_address.hpp"
#include "rtc/api.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace engine {

struct ServerConfig;

// true for every IPv4 address, false for every IPv6 one.
bool ipv4_only_filter(const boost::asio::ip::address& address);

using LanIpDetector = std::function<std::optional<std::string>()>;

// What the API object is built from: the media engine with the default interceptors'
// registrations, the registry and the setting engine.
struct WebRtcApiParts {
  platform::rtc::MediaEngine media;
  platform::rtc::InterceptorRegistry interceptors;
  platform::rtc::SettingEngine settings;
};

// The parts for a NAT 1-to-1 setting (absent, "auto" or an address) and a port range.
// Fails only when the default interceptors cannot be registered.
base::Result<WebRtcApiParts, std::string> webrtc_api_parts(
    const std::optional<std::string>& nat_1to1_ip,
    const std::optional<std::pair<std::uint16_t, std::uint16_t>>& ice_port_range, const LanIpDetector& detect);

// The API object for `config`. Fails when the default interceptors cannot be registered,
// or when the stack cannot make its API object (no certificate).
base::Result<std::shared_ptr<platform::rtc::Api>, std::string> build_webrtc_api(
    const ServerConfig& config, const LanIpDetector& detect = [] { return detect_lan_ip(); });

}  // namespace engine
