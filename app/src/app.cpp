#include <pthread.h>

#include <array>
#include <cstdint>

#include "app/app.hpp"
#include "shell/shell.hpp"

namespace app {
namespace {

using platform::shell::CommandAuthority;
using platform::shell::CommandGrant;

// What the window's capability resolves to: the default groups of the shell's core plugins
// and the screen-awake command. Sorted; each key has one grant (local pages, window "main").
constexpr std::string_view kAllowed[] = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:keep-screen-on|keep_screen_on",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|theme",
    "plugin:window|title",
};

#ifdef QUARVELIN_WINDOW_ICON_INC
// Rendered from the page's logo (icons/32x32.rgba).
constexpr std::array<std::uint8_t, 32 * 32 * 4> kIcon = {
#include QUARVELIN_WINDOW_ICON_INC
};
#else
// Until the rendered icon is there: a rounded square with transparent corners, a ring in it.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  constexpr int kRadius = 7;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Distance past the rounded corner, in squared pixels.
      const int cx = x < kRadius ? kRadius - x : (x > 31 - kRadius ? x - (31 - kRadius) : 0);
      const int cy = y < kRadius ? kRadius - y : (y > 31 - kRadius ? y - (31 - kRadius) : 0);
      const bool inside = cx * cx + cy * cy <= kRadius * kRadius;
      std::uint8_t* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
      if (!inside) continue;
      // Teal to deep blue from top to bottom.
      p[0] = static_cast<std::uint8_t>(20 + y * 2);
      p[1] = static_cast<std::uint8_t>(184 - y * 3);
      p[2] = static_cast<std::uint8_t>(166 + y);
      p[3] = 255;
      const int dx = 2 * x - 31, dy = 2 * y - 31;  // doubled, centred on the middle
      const int d2 = dx * dx + dy * dy;
      if (d2 >= 14 * 14 && d2 <= 20 * 20) p[0] = p[1] = p[2] = 255;
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();
#endif

}  // namespace

platform::shell::AssetTables controller_assets() {
  return {CONTROLLER_ASSETS_FILES, CONTROLLER_ASSETS_GLOBAL_HASHES, CONTROLLER_ASSETS_PAGE_HASHES};
}

platform::shell::WindowConfig main_window() {
  platform::shell::WindowConfig w;
  w.label = std::string(MAIN_WINDOW);
  w.url = "index.html";
  w.title = std::string(PRODUCT_NAME);
  w.width = 980;
  w.height = 650;
  return w;
}

platform::shell::Config app_config() {
  platform::shell::Config c;
  c.product_name = std::string(PRODUCT_NAME);
  c.version = std::string(VERSION);
  c.identifier = std::string(IDENTIFIER);
  c.scheme = "quarvelin";
  c.windows = {main_window()};
  c.with_global_script_api = true;
  c.frontend_dist = "../src-controller";
  c.bundle_icons = {"icons/icon.png",       "icons/32x32.png", "icons/128x128.png",
                    "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  return c;
}

platform::shell::Icon default_window_icon() { return {kIcon, 32, 32}; }

std::span<const std::string_view> allowed_command_keys() { return kAllowed; }

CommandAuthority command_authority() {
  CommandAuthority authority;
  for (auto key : kAllowed) {
    CommandGrant grant;
    grant.origin = CommandGrant::Origin::Local;
    grant.window_patterns = {std::string(MAIN_WINDOW)};
    authority.allowed[std::string(key)].push_back(std::move(grant));
  }
  authority.application_commands_gated = false;
  return authority;
}

platform::shell::AppContext build_app_context(platform::shell::AssetTables assets) {
  platform::shell::AppContext context;
  context.config = app_config();
  context.assets = std::make_unique<platform::shell::Assets>(assets);
  context.default_window_icon = default_window_icon();
  context.package_info.name = std::string(PRODUCT_NAME);
  context.package_info.version = *platform::shell::parse_semver(VERSION);  // a valid literal
  context.package_info.crate_name = std::string(PACKAGE_NAME);
  context.authority = command_authority();
  context.global_scripts = {std::string(platform::shell::bridge_script())};
  return context;
}

void context_thread_main(ContextStart start) {
  // Known by name in failure reports (the kernel keeps 15 characters).
  pthread_setname_np(pthread_self(), start.thread_name.substr(0, 15).c_str());
  auto context = build_app_context(start.assets);
  *start.slot = std::move(context);
  start.slot.reset();
}

}  // namespace app
