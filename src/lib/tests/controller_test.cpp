// ctest labels: tsan
// The controller as the window meets it, on the shell's display-free host: the builder as
// start-up configures it, the automatic start from the setup hook, the six commands with
// their arguments, window events from the host, and the menu listener.

#include "support.hpp"

#include "app/app.hpp"
#include "desktop/start.hpp"
#include "shell/testing.hpp"

namespace desktop_test {
namespace {

namespace shell = platform::shell;
using Json = shell::Json;
using Kind = FakeHost::Kind;
// (resolved, text): the page's view of an answer.
using Answer = std::pair<bool, std::string>;
Answer seen(const std::optional<shell::testing::TestShell::Answer>& a) {
  EXPECT_TRUE(a) << "no answer";
  return a ? Answer{a->resolved, a->text} : Answer{false, "no answer"};
}

struct ShellFixture {
  // `first`: what the automatic start's run does.
  explicit ShellFixture(FakeHost::Run first = {}) : fake(std::make_shared<FakeHost>()) {
    ::setenv("XDG_CONFIG_HOME", (temp.path / "config").c_str(), 1);
    config_dir = temp.path / "config" / "com.quarvelin.server";
    fake->plan(first);
    shell::Builder builder;
    desktop::configure_builder(builder, fake->host(), [this](const std::string& url) {
      std::lock_guard lock(mutex);
      launched.push_back(url);
      return true;
    });
    auto started = shell::testing::TestShell::start(std::move(builder),
                                                    app::build_app_context(app::controller_assets()));
    EXPECT_TRUE(started) << started.error();
    if (started) shell = std::move(*started);
  }
  ~ShellFixture() {
    if (shell) (void)shell->invoke("stop_server");
  }

  Answer invoke(std::string name, Json args = Json::object()) {
    return seen(shell->invoke(std::move(name), std::move(args)));
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex);
    return launched;
  }

  TempDir temp;
  std::filesystem::path config_dir;
  std::shared_ptr<FakeHost> fake;
  std::mutex mutex;
  std::vector<std::string> launched;
  std::unique_ptr<shell::testing::TestShell> shell;
};

Answer ok(std::string text) { return {true, std::move(text)}; }
Answer refused(std::string text) { return {false, std::move(text)}; }

TEST(Controller, StartsAtLaunchAndAnswersTheServerCommands) {
  ShellFixture f;
  ASSERT_TRUE(f.shell);
  // The automatic start runs in the background; the page polls, as the controller page does.
  ASSERT_TRUE(wait_until([&] { return f.invoke("get_server_status") == ok("true"); }));
  EXPECT_EQ(f.fake->requested(), std::vector<std::uint16_t>{4000});
  EXPECT_EQ(read_file(f.config_dir / "config.json"), R"({"last_port":4000})");
  const std::string info = R"({"port":4000,"lan_ip":"127.0.0.1","is_mobile":false})";
  EXPECT_EQ(f.invoke("get_network_info"), ok(info));
  EXPECT_EQ(f.invoke("start_server", Json{{"port", 4500}}), ok(info));
  EXPECT_EQ(f.invoke("stop_server"), ok(R"("Server stopped")"));
  EXPECT_EQ(f.invoke("stop_server"), ok(R"("Server is not running")"));
  EXPECT_EQ(f.invoke("get_server_status"), ok("false"));
  EXPECT_EQ(f.invoke("get_network_info"), ok(R"({"port":0,"lan_ip":"127.0.0.1","is_mobile":false})"));

  // A busy port: the window hears of it, and the bound port is answered and saved.
  ASSERT_TRUE(f.shell->listen("server-log"));
  f.fake->set_lan(std::pair{std::string("192.168.1.20"), false});
  f.fake->plan({Kind::Serve, 1});
  EXPECT_EQ(f.invoke("start_server", Json{{"port", 4000}}),
            ok(R"({"port":4001,"lan_ip":"192.168.1.20","is_mobile":false})"));
  EXPECT_EQ(read_file(f.config_dir / "config.json"), R"({"last_port":4001})");
  ASSERT_TRUE(f.shell->wait_for_events([](const auto& events) { return !events.empty(); }));
  const auto events = f.shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "server-log");
  EXPECT_EQ(events[0].payload, R"({"message":"Port 4000 is busy, trying next...","level":"warning"})");

  // A failed start is a rejection with the text.
  EXPECT_EQ(f.invoke("stop_server"), ok(R"("Server stopped")"));
  f.fake->plan({Kind::FailConfig});
  EXPECT_EQ(f.invoke("start_server"), refused("Failed to start server: Port detection timed out or failed"));
  EXPECT_EQ(read_file(f.config_dir / "config.json"), R"({"last_port":4001})");
}

// The window goes while the server runs: the server's task still waits on its shutdown
// channel, which the builder's state holds, when the shell is torn down.
TEST(Controller, ShellGoesWhileTheServerRuns) {
  ShellFixture f;
  ASSERT_TRUE(f.shell);
  ASSERT_TRUE(wait_until([&] { return f.invoke("get_server_status") == ok("true"); }));
  f.shell.reset();
}

TEST(Controller, StartServerArguments) {
  ShellFixture f;
  ASSERT_TRUE(f.shell);
  ASSERT_TRUE(wait_until([&] { return f.invoke("get_server_status") == ok("true"); }));
  ASSERT_EQ(f.invoke("stop_server"), ok(R"("Server stopped")"));
  struct Accepted {
    Json args;
    std::uint16_t requested;
  } accepted[] = {
      {Json::object(), 4000},        {Json{{"port", nullptr}}, 4000},
      {Json("not an object"), 4000}, {Json::array({4100}), 4000},
      {Json{{"port", 0}}, 0},        {Json{{"port", 65535}, {"other", "ignored"}}, 65535},
  };
  for (const auto& row : accepted) {
    ASSERT_TRUE(f.invoke("start_server", row.args).first) << row.args.dump();
    EXPECT_EQ(f.fake->requested().back(), row.requested) << row.args.dump();
    ASSERT_EQ(f.invoke("stop_server"), ok(R"("Server stopped")"));
  }
  const int runs = f.fake->entered();

  const std::string prefix = "invalid args `port` for command `start_server`: ";
  struct Refused {
    Json args;
    std::string reason;
  } refusals[] = {
      {Json{{"port", 70000}}, "invalid value: integer `70000`, expected u16"},
      {Json{{"port", -1}}, "invalid value: integer `-1`, expected u16"},
      {Json{{"port", 4000.5}}, "invalid type: floating point `4000.5`, expected u16"},
      {Json{{"port", "4000"}}, "invalid type: string \"4000\", expected u16"},
      {Json{{"port", true}}, "invalid type: boolean `true`, expected u16"},
      {Json{{"port", Json::array({4000})}}, "invalid type: sequence, expected u16"},
  };
  for (const auto& row : refusals) {
    EXPECT_EQ(f.invoke("start_server", row.args), refused(prefix + row.reason)) << row.args.dump();
  }
  EXPECT_EQ(
      seen(f.shell->invoke_bytes("start_server", {'{', '}'})),
      refused(prefix + "command start_server expected a value for key port but the IPC call used a bytes payload"));
  EXPECT_EQ(f.fake->entered(), runs);
  EXPECT_EQ(f.invoke("get_server_status"), ok("false"));
}

TEST(Controller, ImmediateCommandsAndUnknownNames) {
  ShellFixture f;
  ASSERT_TRUE(f.shell);
  const std::string buttons = R"({"donate_label":"Donate","donate_url":"https://donate.halvenrook.example/Donate",)"
                              R"("updates_label":"Need Help?","updates_url":"http://www.halvenrook.example"})";
  for (const Json& args : {Json::object(), Json{{"x", 1}}, Json(nullptr), Json::array({1, 2})}) {
    EXPECT_EQ(f.invoke("get_button_config", args), ok(buttons)) << args.dump();
  }
  EXPECT_EQ(seen(f.shell->invoke_bytes("get_button_config", {0xff})), ok(buttons));

  for (const std::string url : {"file:///etc/passwd", "javascript:x", "-h", "http://a b", "http://a\x01", ""}) {
    EXPECT_EQ(f.invoke("open_url", Json{{"url", url}}), ok("null")) << url;
  }
  EXPECT_TRUE(f.urls().empty());
  EXPECT_EQ(f.invoke("open_url", Json{{"url", "https://donate.halvenrook.example/Donate"}, {"extra", 1}}), ok("null"));
  EXPECT_EQ(f.urls(), std::vector<std::string>{"https://donate.halvenrook.example/Donate"});

  const std::string prefix = "invalid args `url` for command `open_url`: ";
  EXPECT_EQ(f.invoke("open_url", Json{{"url", 5}}), refused(prefix + "invalid type: integer `5`, expected a string"));
  EXPECT_EQ(f.invoke("open_url"), refused(prefix + "command open_url missing required key url"));
  EXPECT_EQ(f.invoke("open_url", Json("http://a.example")),
            refused(prefix + "command open_url missing required key url"));
  EXPECT_EQ(seen(f.shell->invoke_bytes("open_url", {'h'})),
            refused(prefix + "command open_url expected a value for key url but the IPC call used a bytes payload"));
  EXPECT_EQ(f.urls().size(), 1u);

  ASSERT_TRUE(wait_until([&] { return f.invoke("get_server_status") == ok("true"); }));
  for (const std::string name : {"Start_Server", "start", "start_server ", "STOP_SERVER", "open_url2"}) {
    EXPECT_EQ(f.invoke(name), refused("Command " + name + " not found"));
  }
  EXPECT_EQ(f.fake->entered(), 1);
}

TEST(Controller, MenuShowMainShowsAndFocusesTheWindow) {
  ShellFixture f;
  ASSERT_TRUE(f.shell);
  f.shell->app().deliver_menu_event({"Show_Main"});
  f.shell->app().deliver_menu_event({"quit"});
  f.shell->app().deliver_menu_event({"show_main"});
  ASSERT_TRUE(wait_until([&] { return !f.shell->window_requests().empty(); }));
  // Menu events are handled in order on the main thread: one more round trip there.
  std::promise<void> done;
  f.shell->app().run_on_main([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(f.shell->window_requests(), (std::vector<std::string>{"show main", "focus main"}));
}

}  // namespace
}  // namespace desktop_test
