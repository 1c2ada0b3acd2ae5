#pragma once
// The window's six commands: the two answered at once (get_button_config, open_url)
// and the dispatcher that sends the four server commands to tasks.

#include <functional>
#include <string>
#include <string_view>

#include "desktop/server_control.hpp"
#include "shell/shell.hpp"

namespace desktop {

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

// The shell's command handler. True when the name is one of the six, byte for byte: the
// call is then answered, at once (open_url, get_button_config) or later from a task on the
// runtime (the four server commands). False leaves the call to the shell, which answers
// "Command {} not found". `controller` is the application as the server commands see it.
bool dispatch_command(const App& controller, const platform::shell::App& app, platform::shell::CommandCall& call,
                      const UrlLauncher& launch = launch_with_xdg_open);

}  // namespace desktop
