#include "ice_server_url.hpp"

#include "rtc/api.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace platform::rtc::detail {

base::Result<IceServerUrl, std::string> parse_ice_server_url(std::string_view url) {
  auto bad = [&](const char* why) {
    return base::unexpected("invalid ICE server URL \"" + std::string(url) + "\": " + why);
  };
  IceServerUrl out;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return bad("no scheme");
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "stun") out.scheme = IceServerUrl::Scheme::Stun;
  else if (scheme == "turn") out.scheme = IceServerUrl::Scheme::Turn;
  else if (scheme == "turns") out.scheme = IceServerUrl::Scheme::Turns, out.port = 5349;
  else return bad("the scheme must be stun, turn or turns");

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    if (out.scheme == IceServerUrl::Scheme::Stun) return bad("a stun URL takes no query");
    std::string_view query = rest.substr(q + 1);
    if (query != "transport=udp" && query != "transport=tcp") return bad("unknown query");
    rest = rest.substr(0, q);
  }

  std::string_view host, port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed '['");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the address");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(),
                                     [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; })) {
      return bad("malformed IPv6 address");
    }
  } else {
    auto pc = rest.find(':');
    host = rest.substr(0, pc);
    if (pc != std::string_view::npos) {
      port = rest.substr(pc + 1);
      if (port.empty()) return bad("empty port");
    }
    if (host.empty()) return bad("no host");
    if (!std::all_of(host.begin(), host.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; })) {
      return bad("malformed host");
    }
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("malformed port");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  return out;
}

}  // namespace platform::rtc::detail

namespace platform::rtc {

Result<void> check_ice_server_url(std::string_view url) {
  auto parsed = detail::parse_ice_server_url(url);
  if (!parsed) return base::unexpected(std::move(parsed).error());
  return {};
}

}  // namespace platform::rtc
