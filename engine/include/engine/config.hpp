#pragma once
// The engine's configuration, read from the environment (and the values loaded from .env).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/duration.hpp"
#include "base/result.hpp"

namespace engine {

enum class PlatformMode { Web, SelfHosted };

// "Web" / "SelfHosted".
std::string_view debug_name(PlatformMode mode);
// The mode's line in the configuration summary.
std::string_view description(PlatformMode mode);

// Looks one key up; nullopt when unset. A value that is not UTF-8 counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& key)>;

struct ServerConfig {
  std::string port = "8080";
  std::string stun_port = "3478";
  std::string stun_url;
  bool stun_enabled = true;
  PlatformMode platform_mode = PlatformMode::SelfHosted;
  std::uint64_t max_connections = 500;
  std::uint64_t max_connections_per_ip = 10;
  // Whole seconds up to 2^64-1; deadlines made from them saturate.
  platform::async::Duration ice_gathering_timeout = platform::async::Duration::seconds(2);
  platform::async::Duration overall_request_timeout = platform::async::Duration::seconds(30);
  platform::async::Duration periodic_cleanup_interval = platform::async::Duration::seconds(5);
  platform::async::Duration stale_connection_age = platform::async::Duration::seconds(120);
  std::optional<std::string> nat_1to1_ip;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> ice_port_range;  // (min, max)

  // Reads the thirteen keys from the process environment and the loaded .env values, logs
  // what it decides, validates; the first failed check's text is the error.
  static base::Result<ServerConfig, std::string> from_env();
  // The same over any source of values.
  static base::Result<ServerConfig, std::string> from_lookup(const EnvLookup& lookup);

  // The configuration as a block of INFO lines.
  void log_summary() const;
};

}  // namespace engine
