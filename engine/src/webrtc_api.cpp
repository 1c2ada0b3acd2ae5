#include "engine/webrtc_api.hpp"

#include "engine/config.hpp"

#include "base/os_error.hpp"
#include "engine_log.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace engine {
namespace {

using detail::engine_log;
namespace rtc = platform::rtc;

// The transport-wide sequence-number header extension of
// draft-holmer-rmcat-transport-wide-cc-extensions-01.
constexpr const char* kTransportWideCcUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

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
  if (auto r = media.register_header_extension(MediaKind::Video, kTransportWideCcUri); !r) return r;
  media.register_feedback(MediaKind::Audio, "transport-cc");
  if (auto r = media.register_header_extension(MediaKind::Audio, kTransportWideCcUri); !r) return r;
  registry.add("transport-wide-feedback");
  return {};
}

}  // namespace

std::optional<std::string> detect_lan_ip(const LanProbeTarget& target) {
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) {
    engine_log().debug("Failed to bind socket for LAN IP detection: {}", base::os_error_text(errno));
    return std::nullopt;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    engine_log().debug("Failed to bind socket for LAN IP detection: {}", base::os_error_text(errno));
    return std::nullopt;
  }
  // Connecting a UDP socket only picks the route: nothing is sent.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port);
  if (::inet_pton(AF_INET, target.address.c_str(), &to.sin_addr) != 1 ||
      ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    engine_log().debug("Failed to detect LAN IP via UDP trick (8.8.8.8 unreachable?)");
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    engine_log().debug("Failed to detect LAN IP via UDP trick (8.8.8.8 unreachable?)");
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  std::string address = text;
  engine_log().debug("Auto-detected LAN/Gateway IP: {}", address);
  return address;
}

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
    parts.settings.set_nat_1to1_ips({*address}, rtc::CandidateType::Host);
    parts.settings.set_ip_filter(ipv4_only_filter);
  }

  if (ice_port_range) {
    auto [min, max] = *ice_port_range;
    if (auto set = parts.settings.set_ephemeral_udp_port_range(min, max); !set) {
      engine_log().error("Failed to set ephemeral UDP port range {}-{}: {}", min, max, set.error());
    }
  }
  return parts;
}

base::Result<std::shared_ptr<rtc::Api>, std::string> build_webrtc_api(const ServerConfig& config,
                                                                      const LanIpDetector& detect) {
  auto parts = webrtc_api_parts(config.nat_1to1_ip, config.ice_port_range, detect);
  if (!parts) return base::unexpected(std::move(parts).error());
  auto api = rtc::make_api(std::move(parts->media), std::move(parts->interceptors), std::move(parts->settings));
  if (!api) return base::unexpected("Failed to build the WebRTC API: " + api.error());
  return std::move(*api);
}

}  // namespace engine
