#include "base/config_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace base {

Result<std::filesystem::path> app_config_dir(std::string_view identifier) {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    // getpwuid_r: other threads may use the password database meanwhile.
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir && *found->pw_dir) {
      return std::filesystem::path(found->pw_dir) / ".config" / identifier;
    }
    return unexpected("unknown path");
  }
  return std::filesystem::path(home) / ".config" / identifier;
}

}  // namespace base
