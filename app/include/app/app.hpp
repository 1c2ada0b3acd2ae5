#pragma once
// The product's definition for the desktop shell: identity, the one window, options, icons,
// the controller page's compiled-in files and the command authority. All compiled in; none of
// it changes while the application runs.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/authority.hpp"
#include "shell/context.hpp"

namespace app {

inline constexpr std::string_view PRODUCT_NAME = "Quarvelin-Server";
inline constexpr std::string_view VERSION = "0.1.5";
inline constexpr std::string_view IDENTIFIER = "com.quarvelin.server";
inline constexpr std::string_view PACKAGE_NAME = "quarvelin-server";
inline constexpr std::string_view MAIN_WINDOW = "main";

// The three constants the build makes of src-controller/ ("/app-icon.svg", "/main.js",
// "/index.html"; the script hash of main.js; no per-page hashes).
// CONTROLLER_ASSETS_FILES, CONTROLLER_ASSETS_GLOBAL_HASHES, CONTROLLER_ASSETS_PAGE_HASHES
QUARVELIN_SHELL_ASSET_TABLES(CONTROLLER_ASSETS);

// The controller asset record, assembled from those constants.
platform::shell::AssetTables controller_assets();

// The window "main": 980 x 650, titled with the product name, not centred.
platform::shell::WindowConfig main_window();
platform::shell::Config app_config();
// 32 x 32 RGBA, rows from top to bottom.
platform::shell::Icon default_window_icon();

// The 89 plugin command keys the window "main" may invoke, in ascending order.
std::span<const std::string_view> allowed_command_keys();
platform::shell::CommandAuthority command_authority();

// Everything the shell is built from. Reads no file, writes and logs nothing.
platform::shell::AppContext build_app_context(platform::shell::AssetTables assets);

// The context thread's start record and body: builds the context and leaves it in `slot`.
struct ContextStart {
  std::string thread_name;
  std::shared_ptr<std::optional<platform::shell::AppContext>> slot;
  platform::shell::AssetTables assets;
};
void context_thread_main(ContextStart start);

}  // namespace app
