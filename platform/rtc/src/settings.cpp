/*
 * Records the setting engine's NAT addresses, address filter and port range, and refuses only an
 * empty header-extension URI or an inverted port range; feedback and interceptor registrations are
 * accepted but kept nowhere.
 */
#include "rtc/api.hpp"

namespace platform::rtc {

void MediaEngine::register_feedback(MediaKind, std::string, std::string) {}

Result<void> MediaEngine::register_header_extension(MediaKind, std::string uri) {
  if (uri.empty()) return base::unexpected("header extension URI is empty");
  return {};
}

void InterceptorRegistry::add(std::string) {}

void SettingEngine::set_nat_1to1_ips(std::vector<std::string> ips, CandidateType type) {
  nat_ips_ = std::move(ips);
  nat_type_ = type;
}

void SettingEngine::set_ip_filter(AddressFilter filter) { filter_ = std::move(filter); }

// Equal bounds pass, so (5000, 5000) gives a one-port range; only max < min fails, leaving any
// earlier range in place.
Result<void> SettingEngine::set_ephemeral_udp_port_range(std::uint16_t min, std::uint16_t max) {
  if (max < min) return base::unexpected("invalid port range: max < min");
  port_range_ = std::pair{min, max};
  return {};
}

}  // namespace platform::rtc
