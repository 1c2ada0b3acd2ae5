// The product's definition: the controller page's record, the window, the command authority.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/app.hpp"
#include "shell/shell.hpp"

namespace {

using platform::shell::Caller;

std::string page_file(const std::string& name) {
  const char* root = std::getenv("QUARVELIN_ROOT");
  std::ifstream in(std::string(root ? root : ".") + "/src-controller/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AppAssets, TheControllerPageFiles) {
  const platform::shell::Assets assets(app::controller_assets());
  for (const char* name : {"index.html", "main.js", "app-icon.svg"}) {
    const auto got = assets.get(std::string("/") + name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(std::string(got->begin(), got->end()), page_file(name)) << name;
  }
  for (const char* path : {"index.html", "/INDEX.HTML", "/", "/main.js/", "/src-controller/main.js"})
    EXPECT_FALSE(assets.get(path)) << path;
  std::vector<std::string> order;
  for (const auto& e : assets.entries()) order.emplace_back(e.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/app-icon.svg", "/main.js", "/index.html"}));
}

TEST(AppAssets, OneGlobalHashOfTheScript) {
  const platform::shell::Assets assets(app::controller_assets());
  const auto hashes = assets.script_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  std::string script = page_file("main.js");
  for (auto at = script.find("\r\n"); at != std::string::npos; at = script.find("\r\n", at)) script.erase(at, 1);
  unsigned char digest[32];
  EVP_Digest(script.data(), script.size(), digest, nullptr, EVP_sha256(), nullptr);
  unsigned char b64[45];
  EVP_EncodeBlock(b64, digest, 32);
  EXPECT_EQ(hashes[0].text, "'sha256-" + std::string(reinterpret_cast<char*>(b64), 44) + "'");
}

TEST(AppContext, TheDefinition) {
  const auto context = app::build_app_context(app::controller_assets());
  const auto& config = context.config;
  EXPECT_EQ(config.product_name, "Quarvelin-Server");
  EXPECT_EQ(config.version, "0.1.5");
  EXPECT_EQ(config.identifier, "com.quarvelin.server");
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quarvelin-Server");
  EXPECT_EQ(w.width, 980);
  EXPECT_EQ(w.height, 650);
  EXPECT_TRUE(w.create && w.visible && w.focus && w.resizable && w.maximizable && w.decorations);
  EXPECT_FALSE(w.center || w.fullscreen || w.skip_taskbar || w.use_https_scheme);
  EXPECT_TRUE(config.with_global_script_api);
  EXPECT_FALSE(config.csp);
  EXPECT_EQ(config.frontend_dist, "../src-controller");
  EXPECT_EQ(config.bundle_icons.size(), 6u);
  EXPECT_TRUE(config.plugin_config.empty());

  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.height, 32u);
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  EXPECT_FALSE(context.app_icon);
  EXPECT_EQ(context.package_info.name, "Quarvelin-Server");
  EXPECT_EQ(context.package_info.crate_name, "quarvelin-server");
  EXPECT_EQ(context.package_info.version.major, 0u);
  EXPECT_EQ(context.package_info.version.minor, 1u);
  EXPECT_EQ(context.package_info.version.patch, 5u);
  ASSERT_EQ(context.global_scripts.size(), 1u);
  EXPECT_EQ(context.global_scripts[0], platform::shell::bridge_script());
  EXPECT_NE(context.global_scripts[0].find("__QUARVELIN_SHELL__"), std::string::npos);
}

TEST(AppContext, BuiltOnItsOwnThread) {
  auto slot = std::make_shared<std::optional<platform::shell::AppContext>>();
  std::thread thread(app::context_thread_main, app::ContextStart{"context", slot, app::controller_assets()});
  thread.join();
  ASSERT_TRUE(*slot);
  EXPECT_EQ(slot.use_count(), 1);
  EXPECT_TRUE((*slot)->assets->get("/index.html"));
}

TEST(AppAuthority, EightyNineSortedKeysOneGrantEach) {
  const auto keys = app::allowed_command_keys();
  EXPECT_EQ(keys.size(), 89u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  const auto authority = app::command_authority();
  EXPECT_EQ(authority.allowed.size(), 89u);
  EXPECT_TRUE(authority.denied.empty());
  EXPECT_FALSE(authority.application_commands_gated);
  for (const auto& [key, grants] : authority.allowed) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].origin, platform::shell::CommandGrant::Origin::Local);
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webview_patterns.empty());
    EXPECT_FALSE(grants[0].scope_id);
  }
  // Per plugin: app 7, event 4, image 5, keep-screen-on 1, menu 22, path 8, resources 1, tray 11,
  // webview 4, window 26.
  std::map<std::string, int> per_plugin;
  for (auto key : keys) per_plugin[std::string(key.substr(7, key.find('|') - 7))]++;
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"keep-screen-on", 1},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 11},
                                                    {"webview", 4},
                                                    {"window", 26}}));
}

TEST(AppAuthority, Admission) {
  const auto authority = app::command_authority();
  const Caller main{"main", "main", true, "quarvelin://localhost/index.html"};
  const struct {
    const char* command;
    Caller caller;
    bool admitted;
  } cases[] = {
      {"plugin:keep-screen-on|keep_screen_on", main, true},
      {"plugin:event|listen", main, true},
      {"plugin:event|unlisten", main, true},
      {"plugin:event|emit", main, true},
      {"plugin:event|emit_to", main, true},
      {"plugin:app|version", main, true},
      {"plugin:window|title", main, true},
      {"plugin:window|close", main, false},
      {"plugin:window|set_title", main, false},
      {"plugin:window|show", main, false},
      {"plugin:webview|webview_close", main, false},
      {"plugin:webview|create_webview_window", main, false},
      {"plugin:nonexistent|anything", main, false},
      {"plugin:event|listen ", main, false},
      {"plugin:Event|listen", main, false},
      {"plugin:event|listen", {"main2", "main2", true, ""}, false},
      {"plugin:event|listen", {"mainwindow", "mainwindow", true, ""}, false},
      {"plugin:event|listen", {"Main", "Main", true, ""}, false},
      {"plugin:event|listen", {"main", "main", false, "http://10.0.0.1/"}, false},
      {"start_server", main, true},
      {"stop_server", {"other", "other", false, "http://example.invalid/"}, true},
      {"get_server_status", {"", "", false, ""}, true},
      {"get_network_info", main, true},
      {"open_url", main, true},
      {"get_button_config", {"x", "x", false, ""}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::shell::admits(authority, c.command, c.caller), c.admitted)
        << c.command << " from " << c.caller.window << (c.caller.local ? " (local)" : " (remote)");
}

}  // namespace
