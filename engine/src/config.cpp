/*
 * Builds the server's settings from environment variables, falling back to defaults, and logs a
 * summary of them. from_lookup reads each key through a lookup. STUN_URL and PLATFORM_MODE are
 * matched after full Unicode lower-casing, and numbers go through a strict digit-only reader. The
 * validations then run in a fixed order, returning the first error as text, while lesser problems
 * only log warnings. from_env supplies the process environment as the lookup.
 */
#include "engine/config.hpp"

#include <locale.h>
#include <wctype.h>

#include <limits>
#include <vector>

#include "base/utf8.hpp"
#include "dotenv/dotenv.hpp"
#include "engine_log.hpp"
#include "rtc/api.hpp"

namespace engine {
namespace {

using platform::async::Duration;

const platform::log::Target& log() { return detail::engine_log(); }

// --- Unicode lower-casing of the STUN_URL and PLATFORM_MODE texts ---

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {  // the text is valid UTF-8 here
    char32_t c = *p;
    // The lead byte gives the count of continuation bytes: below 0x80 none, below 0xE0 one, below
    // 0xF0 two, otherwise three.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    // Keeps the lead byte's payload bits, 0x1F, 0x0F or 0x07; for example C3 A9 gives 0x03, then
    // (0x03 << 6) | 0x29 = 0xE9.
    if (extra) c &= (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) c = (c << 6) | (p[i] & 0x3F);
    out.push_back(c);
    p += extra + 1;
  }
  return out;
}

void encode(char32_t c, std::string& out) {
  unsigned char bytes[4];
  out.append(reinterpret_cast<const char*>(bytes), base::encode_utf8(c, bytes));
}

locale_t utf8_locale() {
  // Created once on first use; if newlocale fails, the handle stays null and characters outside
  // ASCII are left as they are by lower_one and count as uncased.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

char32_t lower_one(char32_t c) {
  // ASCII needs no locale: adding 32 moves 'A' (65) to 'a' (97).
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = utf8_locale();
  return loc ? char32_t(towlower_l(wint_t(c), loc)) : c;
}

// A character counts as cased when lower- or upper-casing changes it; this decides the sigma form
// in to_lower.
bool cased(char32_t c) {
  locale_t loc = utf8_locale();
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return loc && (towlower_l(wint_t(c), loc) != wint_t(c) || towupper_l(wint_t(c), loc) != wint_t(c));
}

// Full lower-casing: the simple mappings plus the two that are not one-to-one (dotted
// capital I, and sigma at the end of a word).
std::string to_lower(std::string_view text) {
  auto cps = decode(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    // U+0130 expands to two code points, 'i' then combining dot U+0307, so the output can grow.
    if (c == 0x130) {
      encode('i', out);
      encode(0x307, out);
    } else if (c == 0x3A3) {
      // Capital sigma U+03A3 becomes final sigma U+03C2 only when a cased character precedes it
      // and none follows, as in the last letter of a word; otherwise it becomes U+03C3.
      bool after_letter = i > 0 && cased(cps[i - 1]);
      bool before_letter = i + 1 < cps.size() && cased(cps[i + 1]);
      encode(after_letter && !before_letter ? 0x3C2 : 0x3C3, out);
    } else {
      encode(lower_one(c), out);
    }
  }
  return out;
}

// --- Numbers ---

// An optional '+', then ASCII digits, no larger than the type; the first character that
// breaks the rule decides the message.
template <class UInt>
base::Result<UInt, std::string> parse_unsigned(std::string_view s) {
  // Empty input and a lone '+' fail with different messages, so the text reported for PORT tells
  // them apart.
  if (s.empty()) return base::unexpected("cannot parse integer from empty string");
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return base::unexpected("invalid digit found in string");
  constexpr UInt max = std::numeric_limits<UInt>::max();
  UInt v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return base::unexpected("invalid digit found in string");
    UInt d = UInt(c - '0');
    // Overflow is caught before it happens: for uint16_t and "65536", at the last digit v is 6553
    // and (65535 - 6) / 10 is 6552, so it fails, while "65535" gives 6553, not above 6553, and
    // passes.
    if (v > (max - d) / 10) return base::unexpected("number too large to fit in target type");
    v = UInt(v * 10 + d);
  }
  return v;
}

}  // namespace

std::string_view debug_name(PlatformMode mode) { return mode == PlatformMode::Web ? "Web" : "SelfHosted"; }

std::string_view description(PlatformMode mode) {
  return mode == PlatformMode::Web ? "Public web service with stricter limits"
                                   : "Self-hosted with infinite test support";
}

base::Result<ServerConfig, std::string> ServerConfig::from_env() {
  auto& env = platform::dotenv::Environment::process();
  return from_lookup([&env](const std::string& key) { return env.get(key); });
}

base::Result<ServerConfig, std::string> ServerConfig::from_lookup(const EnvLookup& lookup) {
  // A value that is not valid UTF-8 is treated as unset, so the key's default applies.
  auto read = [&lookup](const char* key) -> std::optional<std::string> {
    auto v = lookup(key);
    if (v && !base::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  // An unset or unparsable number falls back to its default silently: MAX_CONNECTIONS=abc gives
  // 500 with no warning.
  auto number = [&read](const char* key, std::uint64_t fallback) {
    auto v = read(key);
    if (!v) return fallback;
    auto n = parse_unsigned<std::uint64_t>(*v);
    return n ? *n : fallback;
  };
  // A value that does not parse as a 16-bit number, such as 70000, counts as absent, which can
  // turn a given pair into the one-sided warning below.
  auto ice_port = [&read](const char* key) -> std::optional<std::uint16_t> {
    auto v = read(key);
    if (!v) return std::nullopt;
    auto n = parse_unsigned<std::uint16_t>(*v);
    if (!n) return std::nullopt;
    return *n;
  };

  ServerConfig c;
  // Both ports stay text here; they are checked as 16-bit numbers only after the other settings.
  c.port = read("PORT").value_or("8080");
  c.stun_port = read("STUN_PORT").value_or("3478");

  std::string stun = read("STUN_URL").value_or("auto");
  // Only the comparison uses the lower-cased form, so "NONE" or "Auto" select those modes, while a
  // custom URL is kept exactly as written.
  std::string stun_word = to_lower(stun);
  if (stun_word == "none") {
    c.stun_enabled = false;
    c.stun_url.clear();
  } else if (stun_word == "auto") {
    c.stun_enabled = true;
    c.stun_url = "stun:127.0.0.1:" + c.stun_port;
    log().info("STUN auto mode: Server will listen on all interfaces (0.0.0.0:{})", c.stun_port);
    log().info("Server's peer connection will use: {}", c.stun_url);
    log().info("Clients will auto-detect STUN URL from the server hostname they use to connect");
  } else {
    c.stun_enabled = true;
    c.stun_url = stun;
  }

  std::string mode = to_lower(read("PLATFORM_MODE").value_or("self"));
  if (mode == "web") {
    c.platform_mode = PlatformMode::Web;
  } else {
    c.platform_mode = PlatformMode::SelfHosted;
    if (mode != "self") log().warn("Invalid PLATFORM_MODE '{}', defaulting to 'self'", mode);
  }

  c.max_connections = number("MAX_CONNECTIONS", 500);
  c.max_connections_per_ip = number("MAX_CONNECTIONS_PER_IP", 10);
  c.ice_gathering_timeout = Duration::seconds(number("ICE_GATHERING_TIMEOUT_SECS", 2));
  c.overall_request_timeout = Duration::seconds(number("OVERALL_REQUEST_TIMEOUT_SECS", 30));
  c.periodic_cleanup_interval = Duration::seconds(number("PERIODIC_CLEANUP_INTERVAL_SECS", 5));
  c.stale_connection_age = Duration::seconds(number("STALE_CONNECTION_AGE_SECS", 120));

  auto nat = read("NAT_1TO1_IP");
  if (nat && !nat->empty()) c.nat_1to1_ip = std::move(*nat);

  auto ice_min = ice_port("ICE_PORT_MIN");
  auto ice_max = ice_port("ICE_PORT_MAX");

  // Validation, in order; the first error ends the read.
  if (ice_min && ice_max) {
    // The order matters: min above max is reported first, and because min is not above max
    // afterwards, testing only min for zero rejects any zero port.
    if (*ice_min > *ice_max) {
      return base::unexpected(
          fmt::format("ICE_PORT_MIN ({}) cannot be greater than ICE_PORT_MAX ({})", *ice_min, *ice_max));
    }
    if (*ice_min == 0) return base::unexpected("ICE ports must be greater than 0");
    c.ice_port_range = std::pair{*ice_min, *ice_max};
  } else if (ice_min) {
    log().warn("ICE_PORT_MIN provided without ICE_PORT_MAX. Port range restriction will be disabled.");
  } else if (ice_max) {
    log().warn("ICE_PORT_MAX provided without ICE_PORT_MIN. Port range restriction will be disabled.");
  }

  // Only checks that PORT parses as a 16-bit number; c.port keeps the original text, including any
  // leading '+'.
  if (auto p = parse_unsigned<std::uint16_t>(c.port); !p) {
    return base::unexpected(fmt::format("Invalid PORT '{}': {}", c.port, p.error()));
  }

  if (c.max_connections == 0) return base::unexpected("MAX_CONNECTIONS must be greater than 0");
  if (c.max_connections > 100000) {
    log().warn("MAX_CONNECTIONS ({}) is very high, ensure server has adequate resources", c.max_connections);
  }

  if (c.max_connections_per_ip == 0) return base::unexpected("MAX_CONNECTIONS_PER_IP must be greater than 0");
  // Capped rather than refused, e.g. 20 per IP with 10 in total becomes 10.
  if (c.max_connections_per_ip > c.max_connections) {
    log().warn("MAX_CONNECTIONS_PER_IP ({}) exceeds MAX_CONNECTIONS ({}), capping to {}", c.max_connections_per_ip,
               c.max_connections, c.max_connections);
    c.max_connections_per_ip = c.max_connections;
  }

  const std::uint64_t gathering = c.ice_gathering_timeout.as_secs();
  if (gathering == 0) return base::unexpected("ICE_GATHERING_TIMEOUT_SECS must be greater than 0");
  if (gathering > 60) log().warn("ICE_GATHERING_TIMEOUT_SECS ({}) is very high, may cause slow responses", gathering);

  const std::uint64_t overall = c.overall_request_timeout.as_secs();
  if (overall == 0) return base::unexpected("OVERALL_REQUEST_TIMEOUT_SECS must be greater than 0");
  // Must be strictly greater: with the defaults 30 > 2 it passes, while 2 and 2 fails.
  if (overall <= gathering) {
    return base::unexpected(fmt::format(
        "OVERALL_REQUEST_TIMEOUT_SECS ({}) must be greater than ICE_GATHERING_TIMEOUT_SECS ({})", overall, gathering));
  }

  if (c.periodic_cleanup_interval.as_secs() == 0) {
    return base::unexpected("PERIODIC_CLEANUP_INTERVAL_SECS must be greater than 0");
  }

  const std::uint64_t stale = c.stale_connection_age.as_secs();
  if (stale == 0) return base::unexpected("STALE_CONNECTION_AGE_SECS must be greater than 0");
  if (stale < 30) {
    log().warn("STALE_CONNECTION_AGE_SECS ({}) is very low, may prematurely close active connections", stale);
  }

  if (c.stun_enabled) {
    std::string_view url = c.stun_url;
    // substr never throws at position 0, so a URL shorter than the prefix just fails the match;
    // the check is case-sensitive on the text as written.
    bool known = url.substr(0, 5) == "stun:" || url.substr(0, 5) == "turn:" || url.substr(0, 6) == "turns:";
    if (!known) {
      return base::unexpected(
          fmt::format("Invalid STUN/TURN URL format '{}'. Must start with 'stun:', 'turn:', or 'turns:'", c.stun_url));
    }
  }

  // Checked even when STUN is disabled, so a bad STUN_PORT fails the read with STUN_URL=none too.
  auto stun_port = parse_unsigned<std::uint16_t>(c.stun_port);
  if (!stun_port) {
    return base::unexpected(fmt::format("Invalid STUN_PORT '{}': {}", c.stun_port, stun_port.error()));
  }

  // Read once here as every peer connection will read it: a URL the stack refuses would
  // fail each offer with a 500. The server's own responder takes its place, as in auto
  // mode; with no usable port either, the peer connections gather without STUN.
  if (c.stun_enabled) {
    if (auto usable = platform::rtc::check_ice_server_url(c.stun_url); !usable) {
      std::string fallback = "stun:127.0.0.1:" + std::to_string(*stun_port);
      // If the fallback is refused too, stun_url ends empty while stun_enabled stays true.
      if (!platform::rtc::check_ice_server_url(fallback)) fallback.clear();
      log().warn("STUN_URL '{}' cannot be used ({}); the server's peer connections use {}", c.stun_url, usable.error(),
                 fallback.empty() ? "no STUN server" : fallback);
      c.stun_url = std::move(fallback);
    }
  }

  return c;
}

void ServerConfig::log_summary() const {
  log().info("=== Server Configuration ===");
  log().info("Platform Mode: {} ({})", debug_name(platform_mode), description(platform_mode));
  log().info("HTTP Port: {}", port);
  if (stun_enabled) {
    log().info("STUN Server: Enabled on port {} (UDP)", stun_port);
    log().info("STUN URL for clients: {}", stun_url);
  } else {
    log().info("STUN Server: Disabled (LAN-only mode)");
  }
  log().info("Max Connections: {}", max_connections);
  log().info("Max Connections Per IP: {}", max_connections_per_ip);
  log().info("ICE Gathering Timeout: {}s", ice_gathering_timeout.as_secs());
  log().info("Overall Request Timeout: {}s", overall_request_timeout.as_secs());
  log().info("Periodic Cleanup Interval: {}s", periodic_cleanup_interval.as_secs());
  log().info("Stale Connection Age: {}s", stale_connection_age.as_secs());
  if (nat_1to1_ip) log().info("NAT 1-to-1 Mapping: {}", *nat_1to1_ip);
  if (ice_port_range) {
    log().info("ICE Port Range: {} - {} (UDP)", ice_port_range->first, ice_port_range->second);
  } else {
    log().info("ICE Port Range: Unlimited (OS-managed)");
  }
  log().info("============================");
}

}  // namespace engine
