// ctest labels: tsan
// Starting, stopping and querying the server against a scripted host: the lock that
// serialises them, what is stored and saved, and what reaches the console.

#include "support.hpp"

#include <fmt/format.h>

namespace desktop_test {
namespace {

using desktop::NetworkInfo;
using Kind = FakeHost::Kind;

bool same(const NetworkInfo& a, const NetworkInfo& b) {
  return a.port == b.port && a.lan_ip == b.lan_ip && a.is_mobile == b.is_mobile;
}

TEST(ServerControl, StartsStoresSavesAndAnswers) {
  Fixture f;
  f.fake->set_lan(std::pair{std::string("192.168.1.20"), true});
  f.fake->plan({Kind::Serve, 1});  // 4000 is taken: the host binds 4001
  auto started = f.run(desktop::launch_server(f.app, f.state.server, std::nullopt));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(same(*started, {4001, "192.168.1.20", true}));
  EXPECT_EQ(f.fake->requested(), std::vector<std::uint16_t>{4000});
  EXPECT_EQ(f.fake->dirs(), std::vector<std::filesystem::path>{f.config_dir});
  EXPECT_EQ(f.config_json(), R"({"last_port":4001})");
  EXPECT_TRUE(f.run(desktop::get_server_status(f.state.server)));

  // The address is the one stored at the start; the flag is worked out again.
  f.fake->set_lan(std::pair{std::string("10.0.0.7"), false});
  EXPECT_TRUE(same(f.run(desktop::get_network_info(f.app, f.state.server)), {4001, "192.168.1.20", false}));

  // Another port while running: the running server's port, nothing started or saved.
  write_file(f.config_dir / "config.json", "{}");
  auto again = f.run(desktop::launch_server(f.app, f.state.server, std::uint16_t{5000}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(same(*again, {4001, "192.168.1.20", false}));
  EXPECT_EQ(f.fake->entered(), 1);
  EXPECT_EQ(f.config_json(), "{}");

  EXPECT_EQ(f.run(desktop::stop_server(f.state.server)), "Server stopped");
  EXPECT_EQ(f.fake->stopped(), 1);
  EXPECT_EQ(f.run(desktop::stop_server(f.state.server)), "Server is not running");
  EXPECT_FALSE(f.run(desktop::get_server_status(f.state.server)));
}

TEST(ServerControl, TwoConcurrentStartsMakeOneServer) {
  Fixture f;
  f.fake->plan({.kind = Kind::Serve, .gated = true});
  auto first = f.start(desktop::launch_server(f.app, f.state.server, std::uint16_t{4100}));
  ASSERT_TRUE(wait_until([&] { return f.fake->entered() == 1; }));
  auto second = f.start(desktop::launch_server(f.app, f.state.server, std::uint16_t{4200}));
  ASSERT_TRUE(wait_until([&] { return f.state.server->waiting() == 1; }));
  f.fake->open_gate();
  auto a = f.join(first);
  auto b = f.join(second);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(same(*a, *b));
  EXPECT_EQ(a->port, 4100);
  EXPECT_EQ(f.fake->entered(), 1);
}

TEST(ServerControl, QueriesAndStopDuringAStartWaitForIt) {
  Fixture f;
  f.fake->plan({.kind = Kind::Serve, .gated = true});
  auto start = f.start(desktop::launch_server(f.app, f.state.server, std::nullopt));
  ASSERT_TRUE(wait_until([&] { return f.fake->entered() == 1; }));
  auto status = f.start(desktop::get_server_status(f.state.server));
  ASSERT_TRUE(wait_until([&] { return f.state.server->waiting() == 1; }));
  auto stop = f.start(desktop::stop_server(f.state.server));
  ASSERT_TRUE(wait_until([&] { return f.state.server->waiting() == 2; }));
  EXPECT_FALSE(status.is_finished());
  EXPECT_FALSE(stop.is_finished());
  f.fake->open_gate();
  ASSERT_TRUE(f.join(start));
  EXPECT_TRUE(f.join(status));  // it asked before the stop
  EXPECT_EQ(f.join(stop), "Server stopped");
  EXPECT_EQ(f.fake->stopped(), 1);
}

TEST(ServerControl, AFailedStartPrintsTheReasonAndChangesNothing) {
  Fixture f;
  std::filesystem::create_directories(f.config_dir);
  const std::string before = R"({"last_port":4321,"note":1})";
  write_file(f.config_dir / "config.json", before);
  f.fake->plan({.kind = Kind::FailConfig, .error = "MAX_CONNECTIONS_PER_IP must not exceed MAX_CONNECTIONS"});
  base::Result<NetworkInfo, std::string> failed = base::unexpected("not run");
  std::string err;
  {
    FdCapture capture(2);
    failed = f.run(desktop::launch_server(f.app, f.state.server, std::nullopt));
    err = capture.text();
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to start server: Port detection timed out or failed");
  EXPECT_EQ(err, "Server error: MAX_CONNECTIONS_PER_IP must not exceed MAX_CONNECTIONS\n");
  EXPECT_FALSE(f.run(desktop::get_server_status(f.state.server)));
  EXPECT_EQ(f.config_json(), before);
  EXPECT_EQ(f.run(desktop::stop_server(f.state.server)), "Server is not running");

  // The next start tries again.
  f.fake->plan({Kind::Serve});
  ASSERT_TRUE(f.run(desktop::launch_server(f.app, f.state.server, std::nullopt)));
  EXPECT_EQ(f.fake->entered(), 2);
}

TEST(ServerControl, AServerThatEndedByItselfStaysUntilStopped) {
  Fixture f;
  f.fake->plan({Kind::EndAfterBind});
  std::string err;
  {
    FdCapture capture(2);
    ASSERT_TRUE(f.run(desktop::launch_server(f.app, f.state.server, std::uint16_t{4300})));
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/self/fd/2").find("Server error") != std::string::npos; }));
    err = capture.text();
  }
  EXPECT_EQ(err, "Server error: serve failed\n");
  EXPECT_TRUE(f.run(desktop::get_server_status(f.state.server)));
  EXPECT_EQ(f.run(desktop::get_network_info(f.app, f.state.server)).port, 4300);
  EXPECT_EQ(f.run(desktop::stop_server(f.state.server)), "Server stopped");
  f.fake->plan({Kind::Serve});
  auto restarted = f.run(desktop::launch_server(f.app, f.state.server, std::uint16_t{4400}));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->port, 4400);
  EXPECT_EQ(f.config_json(), R"({"last_port":4400})");
}

TEST(ServerControl, AnUnusableConfigurationDirectoryFailsBeforeAnythingRuns) {
  Fixture f;
  // A file where the directory's parent should be.
  write_file(f.temp.path / "config", "x");
  auto failed = f.run(desktop::launch_server(f.app, f.state.server, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
  f.app.config_dir = []() -> base::Result<std::filesystem::path, std::string> {
    return base::unexpected("unknown path");
  };
  failed = f.run(desktop::launch_server(f.app, f.state.server, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unknown path");
  EXPECT_EQ(f.fake->entered(), 0);
}

TEST(ServerControl, NetworkInfoWithoutAServer) {
  Fixture f;
  EXPECT_TRUE(same(f.run(desktop::get_network_info(f.app, f.state.server)), {0, "127.0.0.1", false}));
  f.fake->set_lan(std::pair{std::string("192.168.1.20"), true});
  EXPECT_TRUE(same(f.run(desktop::get_network_info(f.app, f.state.server)), {0, "192.168.1.20", true}));
  // No LAN address at a start: the fallback is stored.
  f.fake->set_lan(std::nullopt);
  auto started = f.run(desktop::launch_server(f.app, f.state.server, std::nullopt));
  ASSERT_TRUE(started);
  EXPECT_TRUE(same(*started, {4000, "127.0.0.1", false}));
}

// The start at launch, from the saved port, through the setup hook.
TEST(ServerControl, AutomaticStart) {
  struct Row {
    const char* saved;  // config.json's content, or null for none
    std::uint16_t requested;
    const char* line;
  } rows[] = {
      {nullptr, 4000, "Starting server automatically on default port...\n"},
      {R"({"last_port":5000})", 5000, "Starting server automatically on port 5000...\n"},
      {R"({"last_port":0})", 0, "Starting server automatically on port 0...\n"},
      {R"({"last_port":null})", 4000, "Starting server automatically on default port...\n"},
  };
  for (const auto& row : rows) {
    Fixture f;
    std::filesystem::create_directories(f.config_dir);
    if (row.saved) write_file(f.config_dir / "config.json", row.saved);
    f.fake->plan({Kind::Serve, 7});
    std::string out;
    {
      FdCapture capture(1);
      desktop::setup_app(f.app, f.state);
      wait_until([&] { return f.run(desktop::get_server_status(f.state.server)); });
      out = capture.text();
    }
    EXPECT_EQ(out, row.line);
    EXPECT_EQ(f.fake->requested(), std::vector<std::uint16_t>{row.requested});
    EXPECT_EQ(f.config_json(), fmt::format(R"({{"last_port":{}}})", row.requested + 7));
  }

  // A failed automatic start reports once and leaves the window free to start again.
  Fixture f;
  f.fake->plan({Kind::FailConfig});
  std::string err;
  {
    FdCapture out(1), capture(2);
    desktop::setup_app(f.app, f.state);
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/self/fd/2").find("Auto-start") != std::string::npos; }));
    err = capture.text();
  }
  EXPECT_EQ(err,
            "Server error: MAX_CONNECTIONS must be at least 1\n"
            "Auto-start server error: Failed to start server: Port detection timed out or failed\n");
  EXPECT_FALSE(f.run(desktop::get_server_status(f.state.server)));
  EXPECT_EQ(f.fake->entered(), 1);
}

}  // namespace
}  // namespace desktop_test
