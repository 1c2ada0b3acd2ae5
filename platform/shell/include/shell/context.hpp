#pragma once
// What an application hands the shell when it is built: its configuration, its compiled-in
// page files, icons, package information, command authority and global scripts. All of it is
// built once and only read afterwards.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/authority.hpp"

namespace platform::shell {

// A source expression of a content security policy ("'sha256-...'").
struct ScriptHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view text;
};

// One compiled-in page file: its request path ("/index.html") and its Brotli stream.
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> stored;
};

// Script hashes of one page path.
struct PageHashes {
  std::string_view path;
  std::span<const ScriptHash> hashes;
};

// Constant tables that quarvelin_shell_assets generates (see shell_assets.cmake).
struct AssetTables {
  std::span<const AssetEntry> files;  // in their stored order
  std::span<const ScriptHash> global_hashes;
  std::span<const PageHashes> page_hashes;  // sorted by path
};

// Inside a namespace: declares the three constants that quarvelin_shell_assets defines there
// for SYMBOL.
#define QUARVELIN_SHELL_ASSET_TABLES(SYMBOL)                                          \
  extern const std::span<const ::platform::shell::AssetEntry> SYMBOL##_FILES;         \
  extern const std::span<const ::platform::shell::ScriptHash> SYMBOL##_GLOBAL_HASHES; \
  extern const std::span<const ::platform::shell::PageHashes> SYMBOL##_PAGE_HASHES

// The asset record and the interface the shell reads it through. Lookups compare paths byte
// for byte: no case folding, no slash added or removed.
class Assets {
 public:
  explicit Assets(AssetTables tables) : tables_(tables) {}

  // The unpacked bytes stored under exactly `path`; nothing when the path is not stored or
  // its stream does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // (path, stored bytes), in the stored order.
  std::span<const AssetEntry> entries() const { return tables_.files; }
  // The global hashes followed by those stored for `page`.
  std::vector<ScriptHash> script_hashes(std::string_view page) const;

 private:
  AssetTables tables_;
};

// Decodes one Brotli stream; nothing when it is not a whole, valid stream.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored);

// An RGBA image, rows from top to bottom, referring to constant bytes.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, without the '-'
  std::string build;  // build metadata, without the '+'
};
// "0.1.5" and the like; nothing when the text is no semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;  // the product name
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

// A window of the definition. The defaults are the shell's.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a page of the application, relative to its origin
  std::string title;
  double width = 800;
  double height = 600;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  bool use_https_scheme = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
  bool incognito = false;
  std::optional<bool> devtools;  // unset: the shell's default
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user configuration directory
  // The pages' custom scheme: pages load as <scheme>://localhost/<path>.
  std::string scheme = "quarvelin";
  std::vector<WindowConfig> windows;
  bool with_global_script_api = false;  // inject the global scripts into our pages
  std::optional<std::string> csp;       // content security policy (none: unused)
  std::string frontend_dist;            // page folder, read at build time only
  std::vector<std::string> bundle_icons;
  std::map<std::string, std::string> plugin_config;  // plugin name -> JSON text
};

struct AppContext {
  Config config;
  std::unique_ptr<Assets> assets;
  Icon default_window_icon;
  std::optional<Icon> app_icon;
  PackageInfo package_info;
  CommandAuthority authority;
  std::vector<std::string> global_scripts;
};

// The page-side bridge the shell supplies: defines window.__QUARVELIN_SHELL__ {invoke, listen}.
std::string_view bridge_script();

}  // namespace platform::shell
