/*
 * Picks one LAN IPv4 address from an interface listing: each IPv4 pair is kept unless its
 * lower-cased name contains an exclusion word, then scored by whether the name looks like Wi-Fi or
 * Ethernet and whether the address is private. The highest score wins, ties going to the earliest
 * listed pair, and the warning flag marks a winner whose name looked like neither.
 */
#include "server/lan_ip.hpp"

#include "server_log.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace server {
namespace {

bool contains(std::string_view s, std::string_view word) { return s.find(word) != std::string_view::npos; }

bool is_private(const platform::net::IpAddress& a) {
  const auto& b = a.bytes;
  // Private ranges by leading bytes: 10.x, 172.16 to 172.31, and 192.168.
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

std::string lower_interface_name(std::string_view name) {
  // The name tests look only at ASCII words, so full Unicode lower case differs from
  // ASCII lower case only where a non-ASCII letter lowers to ASCII: U+0130 (to "i" and a
  // combining dot) and U+212A KELVIN SIGN (to "k").
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (name.compare(i, 2, "\xC4\xB0") == 0) {
      out += "i\xCC\x87";
      // The loop's ++i skips the rest of the matched sequence: one more byte here, two for the
      // Kelvin sign below.
      i += 1;
    } else if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_wifi_or_eth(std::string_view n) {
  // "wl" covers Linux's predictable Wi-Fi names (wlp2s0, wlo1) besides "wlan0".
  return contains(n, "wi-fi") || contains(n, "wifi") || contains(n, "ethernet") || contains(n, "lan") ||
         n.starts_with("en") || n.starts_with("wlan") || n.starts_with("eth") || n.starts_with("wl");
}

bool is_excluded_interface(std::string_view n) {
  static constexpr std::array<std::string_view, 18> words = {
      "loopback", "p2p", "awdl", "llw",    "dummy",     "sit",      "bridge",  "docker",    "vpn",
      "tap",      "tun", "vbox", "vmware", "tailscale", "zerotier", "hyper-v", "vethernet", "pseudo"};
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(n, w); });
}

std::optional<std::pair<std::string, bool>> choose_best_lan_ip(std::span<const platform::net::InterfaceAddress> pairs) {
  const auto& log = detail::server_log();
  std::vector<LanCandidate> candidates;
  for (const auto& pair : pairs) {
    if (!pair.address.is_v4()) continue;
    const std::string lower = lower_interface_name(pair.name);
    const bool wifi_or_eth = is_wifi_or_eth(lower);
    // Exclusion wins over a Wi-Fi/Ethernet match, so "vethernet0", which contains "ethernet", is
    // still dropped.
    if (is_excluded_interface(lower)) continue;
    const bool needs_warning = !wifi_or_eth;
    const std::string ip = pair.address.to_string();
    log.info("Interface check: name={}, ip={}, is_wifi_or_eth={}, needs_warning={}", pair.name, ip, wifi_or_eth,
             needs_warning);
    const std::int32_t score = (wifi_or_eth ? 8 : 3) + (is_private(pair.address) ? 2 : 0);
    candidates.push_back({ip, score, needs_warning});
  }
  // A stable sort keeps the system's order among equal scores, so the first of two private
  // Ethernet addresses wins.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const LanCandidate& a, const LanCandidate& b) { return a.score > b.score; });
  if (candidates.empty()) return std::nullopt;
  const auto& best = candidates.front();
  log.info("Selected best LAN IP: {} (needs_warning: {})", best.ip, best.needs_warning);
  return std::pair{best.ip, best.needs_warning};
}

std::optional<std::pair<std::string, bool>> select_best_lan_ip() {
  auto pairs = platform::net::list_interface_addresses();
  if (!pairs) {
    // The listing's error text follows a fixed prefix line; the caller only gets nothing.
    detail::server_log().error("Failed to list network interfaces: {}",
                               "An error occurred executing the underlying strategy error.\n" + pairs.error());
    return std::nullopt;
  }
  return choose_best_lan_ip(*pairs);
}

}  // namespace server
