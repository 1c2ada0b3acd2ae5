// How the shell routes a page's commands (admission, plugins, the dispatcher), events, menu
// events and answers, on the headless host.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/testing.hpp"

namespace {

using platform::shell::App;
using platform::shell::CommandCall;
using platform::shell::Json;
using platform::shell::testing::TestShell;

platform::shell::AppContext context() {
  platform::shell::AppContext c;
  c.config.product_name = "Routing";
  c.config.version = "2.0.1";
  c.config.identifier = "org.example.routing";
  platform::shell::WindowConfig main, other;
  other.label = "other";
  c.config.windows = {main, other};
  for (const char* key :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
        "plugin:keep-screen-on|keep_screen_on", "plugin:app|version", "plugin:app|name", "plugin:window|title"}) {
    platform::shell::CommandGrant grant;
    grant.window_patterns = {"main"};
    c.authority.allowed[key].push_back(grant);
  }
  return c;
}

struct Counter {
  std::atomic<int> n{0};
  Counter() = default;
  Counter(Counter&&) noexcept {}
};

std::unique_ptr<TestShell> start(platform::shell::Builder builder = {}) {
  builder.plugin(platform::shell::keep_screen_on_plugin())
      .manage(Counter{})
      .invoke_handler([](const App& app, CommandCall& call) {
        if (call.name() == "count") {
          call.resolve(Json(++app.state<Counter>().n));
        } else if (call.name() == "later") {
          std::thread([call] { call.resolve(Json("later")); }).detach();
        } else if (call.name() == "twice") {
          call.resolve(Json(1));
          call.resolve(Json(2));
          call.reject("no");
        } else if (call.name() == "not_json") {
          call.resolve_json("{oops");
        } else if (call.name() == "dropped") {
          // taken and never answered
        } else if (call.name() == "emit_from_worker") {
          std::thread([app, call] {
            app.emit("tick", R"({"n":1,"a":"z"})");
            call.resolve(nullptr);
          }).detach();
        } else {
          return false;
        }
        return true;
      });
  auto shell = TestShell::start(std::move(builder), context());
  EXPECT_TRUE(shell) << shell.error();
  return std::move(shell).value();
}

TEST(ShellRouting, Answers) {
  auto shell = start();
  const struct {
    const char* name;
    Json args;
    const char* window;
    bool resolved;
    const char* text;
  } cases[] = {
      {"count", Json::object(), "main", true, "1"},
      {"count", Json::object(), "other", true, "2"},  // application commands are not gated
      {"later", Json::object(), "main", true, "\"later\""},
      {"twice", Json::object(), "main", true, "1"},
      {"not_json", Json::object(), "main", false, "Command not_json answered with text that is no JSON"},
      {"dropped", Json::object(), "main", false, "Command dropped gave no answer"},
      {"Count", Json::object(), "main", false, "Command Count not found"},
      {"count ", Json::object(), "main", false, "Command count  not found"},
      {"plugin:keep-screen-on|keep_screen_on", Json{{"enable", true}}, "main", true, "null"},
      {"plugin:keep-screen-on|keep_screen_on", Json{{"enable", true}}, "mainx", false,
       "Command plugin:keep-screen-on|keep_screen_on not allowed by ACL"},
      {"plugin:window|close", Json::object(), "main", false, "Command plugin:window|close not allowed by ACL"},
      {"plugin:window|title", Json::object(), "main", false, "Command plugin:window|title not found"},
      {"plugin:nothing|here", Json::object(), "main", false, "Command plugin:nothing|here not allowed by ACL"},
      {"plugin:", Json::object(), "main", false, "Command plugin: not allowed by ACL"},
      {"plugin:app|version", Json::object(), "main", true, "\"2.0.1\""},
      {"plugin:app|name", Json::object(), "main", true, "\"Routing\""},
      {"plugin:event|listen", Json{{"event", "bad name!"}, {"handler", 1}}, "main", false,
       "invalid args `event` for command `plugin:event|listen`: Event name must include only alphanumeric "
       "characters, `-`, `/`, `:` and `_`."},
      {"plugin:event|listen", Json{{"event", "x"}}, "main", false,
       "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required key "
       "handler"},
  };
  for (const auto& c : cases) {
    const auto answer = shell->invoke(c.name, c.args, c.window);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->resolved, c.resolved) << c.name << " from " << c.window;
    EXPECT_EQ(answer->text, c.text) << c.name << " from " << c.window;
  }
  // Not local: refused whatever the grant says.
  const auto foreign = shell->invoke("plugin:app|version", Json::object(), "main", false);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->resolved);
}

TEST(ShellRouting, AnEventFromAWorkerThreadReachesItsListeners) {
  auto shell = start();
  ASSERT_TRUE(shell->listen("tick"));
  ASSERT_TRUE(shell->listen("tock"));
  const auto answer = shell->invoke("emit_from_worker");
  ASSERT_TRUE(answer && answer->resolved);
  ASSERT_TRUE(shell->wait_for_events([](const auto& e) { return !e.empty(); }));
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "tick");
  EXPECT_EQ(events[0].window, "main");
  EXPECT_EQ(events[0].payload, R"({"n":1,"a":"z"})");
  EXPECT_FALSE(shell->app().emit("tick", "{not json"));
}

TEST(ShellRouting, EmitToReachesOnlyThatWindowsPages) {
  auto shell = start();
  ASSERT_TRUE(shell->listen("ping"));
  shell->app().emit_to("other", "ping", "1");
  shell->app().emit_to("main", "ping", "2");
  ASSERT_TRUE(shell->wait_for_events([](const auto& e) { return !e.empty(); }));
  // The page's own emit goes to every listener too.
  const auto sent = shell->invoke("plugin:event|emit", Json{{"event", "ping"}, {"payload", {{"k", 3}}}});
  ASSERT_TRUE(sent && sent->resolved);
  ASSERT_TRUE(shell->wait_for_events([](const auto& e) { return e.size() == 2; }));
  const auto events = shell->events();
  EXPECT_EQ(events[0].payload, "2");
  EXPECT_EQ(events[1].payload, R"({"k":3})");
}

TEST(ShellRouting, UnlistenStopsDelivery) {
  auto shell = start();
  const auto id = shell->invoke("plugin:event|listen", Json{{"event", "e"}, {"handler", 7}});
  ASSERT_TRUE(id && id->resolved);
  const auto gone = shell->invoke("plugin:event|unlisten", Json{{"event", "e"}, {"eventId", Json::parse(id->text)}});
  ASSERT_TRUE(gone && gone->resolved);
  ASSERT_TRUE(shell->listen("f"));
  shell->app().emit("e", "1");
  shell->app().emit("f", "2");
  ASSERT_TRUE(shell->wait_for_events([](const auto& e) { return !e.empty(); }));
  EXPECT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].event, "f");
}

TEST(ShellRouting, SetupMenuEventsAndWindows) {
  platform::shell::Builder builder;
  std::atomic<bool> setup_ran{false};
  std::atomic<std::thread::id> menu_thread{};
  builder.setup([&](const App&) -> base::Result<void> {
    setup_ran = true;
    return {};
  });
  builder.on_menu_event([&](const App& app, const platform::shell::MenuEvent& event) {
    menu_thread = std::this_thread::get_id();
    if (event.id != "show_main") return;
    if (auto w = app.window("main")) {
      w->show();
      w->set_focus();
    }
  });
  auto shell = start(std::move(builder));
  EXPECT_TRUE(setup_ran);
  EXPECT_FALSE(shell->app().window("nope"));
  shell->app().deliver_menu_event({"other"});
  shell->app().deliver_menu_event({"show_main"});
  // Requests go through the main thread, in order.
  std::atomic<bool> drained{false};
  shell->app().run_on_main([&] { drained = true; });
  for (int i = 0; i < 6000 && !(drained && shell->window_requests().size() == 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shell->window_requests(), (TestShell::WindowRequests{"show main", "focus main"}));
  EXPECT_NE(menu_thread.load(), std::this_thread::get_id());
}

TEST(ShellRouting, AFailedSetupHookStopsTheStart) {
  platform::shell::Builder builder;
  builder.setup([](const App&) -> base::Result<void> { return base::unexpected("no good"); });
  auto shell = TestShell::start(std::move(builder), context());
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error(), "no good");
}

TEST(ShellRouting, ManagedStateIsOnePerType) {
  platform::shell::Builder builder;
  builder.manage(std::string("first")).manage(std::string("second")).manage(42);
  auto shell = TestShell::start(std::move(builder), context());
  ASSERT_TRUE(shell);
  EXPECT_EQ((*shell)->app().state<std::string>(), "first");
  EXPECT_EQ((*shell)->app().state<int>(), 42);
  EXPECT_EQ((*shell)->app().try_state<double>(), nullptr);
}

}  // namespace
