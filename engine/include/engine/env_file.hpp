#pragma once
// The engine's .env file in the configuration directory: written with the commented
// defaults when missing, then loaded without overriding anything already set.

#include <filesystem>
#include <string_view>

namespace platform::dotenv {
class Environment;
}

namespace engine {

// The variable the logging filter is read from at application start (line 128 of the text).
inline constexpr const char* LOG_FILTER_VARIABLE = "QUARVELIN_LOG";

// The default file: 128 lines of comments and assignments, LF line ends, ASCII.
extern const std::string_view DEFAULT_ENV_TEXT;

// Never fails: problems are logged or passed over, and the configuration reader then
// falls back to its defaults. Loads into the process's environment overlay.
void ensure_env_file(const std::filesystem::path& config_dir);
// The same, loading into `env`.
void ensure_env_file(const std::filesystem::path& config_dir, platform::dotenv::Environment& env);

}  // namespace engine
