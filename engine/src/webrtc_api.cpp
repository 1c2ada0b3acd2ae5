/*
 * Builds the WebRTC API the server uses from its configuration. webrtc_api_parts registers
 * feedback types, header extensions and interceptors on a fresh media engine and registry, picks
 * the NAT 1-to-1 address and applies the optional ICE port range. build_webrtc_api then hands
 * those three parts to rtc::make_api. A failed registration or a failed build ends with an error
 * string, while a rejected port range is only logged.
 */
#include "engine/webrtc_api.hpp"

#include "engine/config.hpp"

#include "engine_log.hpp"

namespace engine {
namespace {

using detail::engine_log;
namespace rtc = platform::rtc;

// The transport-wide sequence-number header extension of
// draft-holmer-rmcat-transport-wide-cc-extensions-01.
constexpr const char* kTransportWideCcUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The stack's default interceptor set, registered against `media`.
rtc::Result<void> register_default_interceptors(rtc::MediaEngine& media, rtc::InterceptorRegistry& registry) {
  using rtc::MediaKind;
  // Generic NACK and picture loss indication (RFC 4585).
  media.register_feedback(MediaKind::Video, "nack");
  media.register_feedback(MediaKind::Video, "nack", "pli");
  registry.add("nack-responder");
  registry.add("nack-generator");
  // RTCP reports (RFC 3550).
  registry.add("receiver-report");
  registry.add("sender-report");
  // Transport-wide congestion control.
  media.register_feedback(MediaKind::Video, "transport-cc");
  // Only the header-extension registrations report failure here. The first failure returns the
  // stack's error as it is, and webrtc_api_parts adds the prefix.
  if (auto r = media.register_header_extension(MediaKind::Video, kTransportWideCcUri); !r) return r;
  media.register_feedback(MediaKind::Audio, "transport-cc");
  if (auto r = media.register_header_extension(MediaKind::Audio, kTransportWideCcUri); !r) return r;
  registry.add("transport-wide-feedback");
  return {};
}

}  // namespace

// Installed only when a NAT 1-to-1 address is configured, so the stack then keeps IPv4 addresses
// only.
bool ipv4_only_filter(const boost::asio::ip::address& address) { return address.is_v4(); }

base::Result<WebRtcApiParts, std::string> webrtc_api_parts(
    const std::optional<std::string>& nat_1to1_ip,
    const std::optional<std::pair<std::uint16_t, std::uint16_t>>& ice_port_range, const LanIpDetector& detect) {
  WebRtcApiParts parts;
  if (auto registered = register_default_interceptors(parts.media, parts.interceptors); !registered) {
    return base::unexpected("Failed to register default interceptors: " + registered.error());
  }

  std::optional<std::string> address;
  if (!nat_1to1_ip) {
    address = detect();
  } else if (*nat_1to1_ip == "auto") {
    address = detect();
    if (!address) {
      engine_log().warn(
          "NAT 1-to-1 mapping explicitly requested ('auto'), but IP detection failed. Connection issues may occur in "
          "NAT environments.");
    }
  } else {
    address = *nat_1to1_ip;
  }
  if (address) {
    engine_log().info("Configuring WebRTC NAT 1-to-1 mapping for IP: {}", *address);
    // The chosen address is announced in place of the host candidates' own address.
    parts.settings.set_nat_1to1_ips({*address}, rtc::CandidateType::Host);
    parts.settings.set_ip_filter(ipv4_only_filter);
  }

  if (ice_port_range) {
    auto [min, max] = *ice_port_range;
    // A rejected range does not fail the build: the parts are still returned, without the range.
    if (auto set = parts.settings.set_ephemeral_udp_port_range(min, max); !set) {
      engine_log().error("Failed to set ephemeral UDP port range {}-{}: {}", min, max, set.error());
    }
  }
  return parts;
}

base::Result<std::shared_ptr<rtc::Api>, std::string> build_webrtc_api(const ServerConfig& config,
                                                                      const LanIpDetector& detect) {
  auto parts = webrtc_api_parts(config.nat_1to1_ip, config.ice_port_range, detect);
  // The error already carries its prefix, so it is passed on unchanged.
  if (!parts) return base::unexpected(std::move(parts).error());
  auto api = rtc::make_api(std::move(parts->media), std::move(parts->interceptors), std::move(parts->settings));
  if (!api) return base::unexpected("Failed to build the WebRTC API: " + api.error());
  return std::move(*api);
}

}  // namespace engine
