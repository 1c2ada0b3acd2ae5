#include "engine/env_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/os_error.hpp"
#include "dotenv/dotenv.hpp"
#include "engine_log.hpp"

namespace engine {
namespace {

// Creates or truncates `path` and writes `text` in full; the error's display text otherwise.
std::optional<std::string> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::os_error_text(errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return base::os_error_text(code);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

void ensure_env_file(const std::filesystem::path& config_dir) {
  ensure_env_file(config_dir, platform::dotenv::Environment::process());
}

void ensure_env_file(const std::filesystem::path& config_dir, platform::dotenv::Environment& env) {
  const auto& log = detail::engine_log();
  const std::filesystem::path path = config_dir / ".env";
  struct stat st {};
  // Any failure to read the metadata counts as missing; anything there, a directory too,
  // counts as present.
  if (::stat(path.c_str(), &st) != 0) {
    log.info("Config file '{}' not found, creating with default settings...", path.string());
    if (auto error = write_whole_file(path, DEFAULT_ENV_TEXT)) {
      log.warn("Failed to create default config file: {}. Using hardcoded defaults.", *error);
    } else {
      log.info("Created default config file: {}", path.string());
      log.info("Please review and adjust settings for your environment.");
    }
  }
  // A file that cannot be read, or a line the reader rejects, is passed over: the lines
  // before it stay loaded. What is no regular file or too large to be one is said, since
  // the operator may wonder why the settings have no effect.
  auto loaded = platform::dotenv::load(path, env);
  if (!loaded && loaded.error().kind == platform::dotenv::LoadError::Kind::Refused) {
    log.warn("Config file '{}' ignored: {}. Using hardcoded defaults.", path.string(), loaded.error().text);
  }
}

}  // namespace engine
