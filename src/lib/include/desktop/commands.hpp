#pragma once
// The window's six commands: their argument decoding, the two answered at once
// (get_button_config, open_url) and the dispatcher that sends the four server commands
// to tasks.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "desktop/server_control.hpp"

namespace desktop {

// A page's arguments: a JSON value (normally an object keyed by argument name) or bytes.
using Bytes = std::vector<std::uint8_t>;
using Arguments = std::variant<nlohmann::json, Bytes>;

// "invalid args `port` for command `start_server`: invalid value: integer `70000`, expected u16"
// Absent key, null, or arguments that are no object: no port.
base::Result<std::optional<std::uint16_t>, std::string> decode_port(const Arguments& args, std::string_view command,
                                                                    std::string_view key);
// A required text; absent key or a non-object: "command {} missing required key {}".
base::Result<std::string, std::string> decode_text(const Arguments& args, std::string_view command,
                                                   std::string_view key);

struct ButtonConfig {
  std::string donate_label;
  std::string donate_url;
  std::string updates_label;
  std::string updates_url;
};
ButtonConfig button_config();
// Compact, keys in field order.
std::string to_json(const ButtonConfig& config);

// An absolute http:// or https:// address with a host, free of white space and control
// characters: the only kind handed to the browser launcher.
bool is_launchable_url(std::string_view url);
// Runs the desktop's opener with the address as its one argument: no shell, the child
// reaped, none of our descriptors inherited (the server's listening socket would stay
// bound in the browser after we exit). False when it was not started.
using UrlLauncher = std::function<bool(const std::string& url)>;
bool launch_with_xdg_open(const std::string& url);

// How one call is answered, once: a JSON value, or an error text.
struct Reply {
  std::function<void(std::string json)> resolve;
  std::function<void(std::string error)> reject;
};

// True when `name` is one of the six (byte for byte) and the call is then answered
// (at once, or later from a task); false without answering otherwise.
bool dispatch(const App& app, const ServerState& state, std::string_view name, Arguments args, Reply reply,
              const UrlLauncher& launch = launch_with_xdg_open);

}  // namespace desktop
