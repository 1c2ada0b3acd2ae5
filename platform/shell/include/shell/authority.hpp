#pragma once
// Which plugin commands a page may invoke: compiled-in tables, consulted for every command
// whose name begins with "plugin:" (and for the application's own only when gated).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

struct CommandGrant {
  // Local: pages the shell serves itself. Remote: pages whose URL matches `url_pattern`.
  enum class Origin { Local, Remote };
  Origin origin = Origin::Local;
  std::string url_pattern;
  std::vector<std::string> window_patterns;   // globs over window labels
  std::vector<std::string> webview_patterns;  // globs over webview labels
  std::optional<std::uint64_t> scope_id;
};

using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandAuthority {
  GrantTable allowed;  // command key -> grants
  GrantTable denied;   // a key here is refused whatever `allowed` holds
  std::map<std::uint64_t, std::vector<std::string>> command_scopes;
  std::map<std::string, std::vector<std::string>, std::less<>> global_scopes;
  bool application_commands_gated = false;
};

// Who asks: the calling window and webview, and the page.
struct Caller {
  std::string_view window;
  std::string_view webview;
  bool local = false;    // the page is one the shell serves from the compiled-in assets
  std::string_view url;  // the page's address
};

// "plugin:<plugin>|<command>", the key the tables use.
bool is_plugin_command(std::string_view name);

// Whether `command` may run for `caller`. Application commands pass unless gated.
bool admits(const CommandAuthority& authority, std::string_view command, const Caller& caller);

// "Command {} not allowed by ACL".
std::string not_allowed_text(std::string_view command);
// "Command {} not found".
std::string not_found_text(std::string_view command);

// Glob match: '*' any run of characters, '?' one character, "[...]" a set; nothing else is
// special, so "main" matches only "main".
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace platform::shell
