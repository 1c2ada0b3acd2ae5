#pragma once
// config.json in the per-user configuration directory: the one port the application
// remembers between runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace desktop {

struct AppConfig {
  std::optional<std::uint16_t> last_port;
};

// The per-user configuration directory as the shell resolves it (the user's folder joined
// with the application identifier), or the resolver's error text ("unknown path").
using ConfigDirResolver = std::function<base::Result<std::filesystem::path, std::string>()>;

// The resolved directory, created with its parents when nothing exists at that path (a
// file there is returned as it is). Fails with "unknown path" or "{} (os error {})".
base::Result<std::filesystem::path, std::string> ensure_app_config_dir(const ConfigDirResolver& resolve);
base::Result<std::filesystem::path, std::string> app_config_path(const ConfigDirResolver& resolve);

// Never fails: a missing, unreadable, non-UTF-8 or unusable file gives no port.
AppConfig load_app_config(const ConfigDirResolver& resolve);
// Replaces the file with the compact form; every error is ignored.
void save_app_config(const ConfigDirResolver& resolve, std::uint16_t port);

// The file's bytes as read: nothing when they are unusable, a config without a port when
// they say none.
std::optional<AppConfig> parse_app_config(std::string_view bytes);
// {"last_port":4000}
std::string app_config_json(const AppConfig& config);

}  // namespace desktop
