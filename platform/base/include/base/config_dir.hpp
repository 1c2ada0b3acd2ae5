#pragma once
// The per-user configuration directory of an application.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace base {

// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config, else the password database's home
// followed by .config; joined with `identifier`. "unknown path" when there is none.
Result<std::filesystem::path> app_config_dir(std::string_view identifier);

}  // namespace base
