#include "desktop/commands.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <exception>
#include <memory>
#include <utility>

#include "async/task.hpp"
#include "shell/decode.hpp"

namespace desktop {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kStartServer = "start_server";
constexpr std::string_view kStopServer = "stop_server";
constexpr std::string_view kServerStatus = "get_server_status";
constexpr std::string_view kNetworkInfo = "get_network_info";
constexpr std::string_view kOpenUrl = "open_url";
constexpr std::string_view kButtonConfig = "get_button_config";

}  // namespace

ButtonConfig button_config() {
  return ButtonConfig{"Donate", "https://donate.halvenrook.example/Donate", "Need Help?",
                      "http://www.halvenrook.example"};
}

std::string to_json(const ButtonConfig& config) {
  nlohmann::ordered_json j;
  j["donate_label"] = config.donate_label;
  j["donate_url"] = config.donate_url;
  j["updates_label"] = config.updates_label;
  j["updates_url"] = config.updates_url;
  return j.dump();
}

bool is_launchable_url(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  std::string_view rest;
  auto scheme_is = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      const char c = url[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    rest = url.substr(scheme.size());
    return true;
  };
  if (!scheme_is("http://") && !scheme_is("https://")) return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return !host.empty();
}

bool launch_with_xdg_open(const std::string& url) {
  // An argument vector, so no shell ever reads the address. Without DO_NOT_REAP_CHILD
  // GLib forks twice and reaps the middle child; every descriptor but 0-2 is closed in
  // the child, and its output goes nowhere.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* error = nullptr;
  const gboolean ok = g_spawn_async(
      nullptr, argv, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

bool dispatch_command(const App& controller, const platform::shell::App& app, platform::shell::CommandCall& call,
                      const UrlLauncher& launch) {
  const std::string& name = call.name();
  if (name == kButtonConfig) {
    call.resolve_json(to_json(button_config()));
    return true;
  }
  if (name == kOpenUrl) {
    auto url = platform::shell::arg<std::string>(call, "url");
    if (!url) {
      call.reject(std::move(url.error()));
      return true;
    }
    // Anything but a web address is dropped: the opener would hand a path, a file: URL
    // or an option-like word to whatever the desktop associates with it.
    if (is_launchable_url(*url)) (void)launch(*url);
    call.resolve(nullptr);
    return true;
  }
  if (name != kStartServer && name != kStopServer && name != kServerStatus && name != kNetworkInfo) return false;

  auto task = [controller, server = app.state<ServerState>().server, call]() -> asio::awaitable<void> {
    const std::string& command = call.name();
    try {
      if (command == kStartServer) {
        auto port = platform::shell::arg<std::optional<std::uint16_t>>(call, "port");
        if (!port) co_return call.reject(std::move(port.error()));
        auto started = co_await launch_server(controller, server, *port);
        if (!started) co_return call.reject(std::move(started.error()));
        co_return call.resolve_json(to_json(*started));
      }
      if (command == kStopServer) co_return call.resolve(co_await stop_server(server));
      if (command == kServerStatus) co_return call.resolve(co_await get_server_status(server));
      co_return call.resolve_json(to_json(co_await get_network_info(controller, server)));
    } catch (const std::exception& e) {
      call.reject(e.what());
    }
  };
  platform::async::spawn(controller.executor, std::move(task)).detach();
  return true;
}

}  // namespace desktop
