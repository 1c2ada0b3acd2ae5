#include "desktop/commands.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <exception>
#include <memory>
#include <utility>

#include "async/task.hpp"

namespace desktop {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kStartServer = "start_server";
constexpr std::string_view kStopServer = "stop_server";
constexpr std::string_view kServerStatus = "get_server_status";
constexpr std::string_view kNetworkInfo = "get_network_info";
constexpr std::string_view kOpenUrl = "open_url";
constexpr std::string_view kButtonConfig = "get_button_config";

// A float as the page's JSON reader names it: shortest form, "4000.0" rather than "4000".
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

// Quoted and escaped as the reader shows a string it did not expect.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// What the reader calls a value it did not expect.
std::string unexpected_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string: return "string " + quoted(value.get<std::string>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string bytes_payload(std::string_view key, std::string_view command) {
  return invalid_args(key, command,
                      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  command, key));
}

// The key's value; null when the arguments are no object or lack it.
const json* find_key(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

base::Result<std::optional<std::uint16_t>, std::string> decode_port(const Arguments& args, std::string_view command,
                                                                    std::string_view key) {
  const json* object = std::get_if<json>(&args);
  if (!object) return base::unexpected(bytes_payload(key, command));
  const json* value = find_key(*object, key);
  if (!value || value->is_null()) return std::optional<std::uint16_t>();
  const bool in_range = value->is_number_unsigned() ? value->get<std::uint64_t>() <= 65535
                                                     : value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
                                                           value->get<std::int64_t>() <= 65535;
  if (in_range) return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value->get<std::int64_t>()));
  const bool integer = value->is_number_integer();  // out of range, or negative
  return base::unexpected(invalid_args(
      key, command, fmt::format("invalid {}: {}, expected u16", integer ? "value" : "type", unexpected_text(*value))));
}

base::Result<std::string, std::string> decode_text(const Arguments& args, std::string_view command,
                                                   std::string_view key) {
  const json* object = std::get_if<json>(&args);
  if (!object) return base::unexpected(bytes_payload(key, command));
  const json* value = find_key(*object, key);
  if (!value) return base::unexpected(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
  if (!value->is_string()) {
    return base::unexpected(
        invalid_args(key, command, fmt::format("invalid type: {}, expected a string", unexpected_text(*value))));
  }
  return value->get<std::string>();
}

ButtonConfig button_config() {
  return ButtonConfig{"Donate", "https://donate.halvenrook.example/Donate", "Need Help?", "http://www.halvenrook.example"};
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

bool dispatch(const App& app, const ServerState& state, std::string_view name, Arguments args, Reply reply,
              const UrlLauncher& launch) {
  if (name == kButtonConfig) {
    reply.resolve(to_json(button_config()));
    return true;
  }
  if (name == kOpenUrl) {
    auto url = decode_text(args, kOpenUrl, "url");
    if (!url) {
      reply.reject(std::move(url.error()));
      return true;
    }
    // Anything but a web address is dropped: the opener would hand a path, a file: URL
    // or an option-like word to whatever the desktop associates with it.
    if (is_launchable_url(*url)) (void)launch(*url);
    reply.resolve("null");
    return true;
  }
  if (name != kStartServer && name != kStopServer && name != kServerStatus && name != kNetworkInfo) return false;

  auto task = [app, server = state.server, name = std::string(name), args = std::move(args),
               reply = std::move(reply)]() -> asio::awaitable<void> {
    try {
      if (name == kStartServer) {
        auto port = decode_port(args, kStartServer, "port");
        if (!port) co_return reply.reject(std::move(port.error()));
        auto started = co_await launch_server(app, server, *port);
        if (!started) co_return reply.reject(std::move(started.error()));
        co_return reply.resolve(to_json(*started));
      }
      if (name == kStopServer) co_return reply.resolve(json(co_await stop_server(server)).dump());
      if (name == kServerStatus) co_return reply.resolve((co_await get_server_status(server)) ? "true" : "false");
      co_return reply.resolve(to_json(co_await get_network_info(app, server)));
    } catch (const std::exception& e) {
      reply.reject(e.what());
    }
  };
  platform::async::spawn(app.executor, std::move(task)).detach();
  return true;
}

}  // namespace desktop
