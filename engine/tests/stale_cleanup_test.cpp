// ctest labels: tsan
// The stale-connection sweep: which entries it picks, its log lines, the detached closes
// and the periodic task; and the clean-up after a failed negotiation.
#include "engine/stale_cleanup.hpp"

#include "async/task.hpp"
#include "engine_support.hpp"

namespace {

using namespace engine_test;
namespace rtc = platform::rtc;
using engine::PlatformMode;
using rtc::PeerConnectionState;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Fifty 365-day years past the wall-clock epoch, so subtracting the largest row age (100000 s) or
// adding an hour stays well inside range.
const async::WallTime kNow = async::WallTime(std::chrono::hours(24 * 365 * 50));

// A 120 s stale age; the boundary rows below sit on either side of that number.
engine::ServerConfig config_for(PlatformMode mode) {
  auto c = test_config();
  c.platform_mode = mode;
  c.stale_connection_age = async::Duration::seconds(120);
  return c;
}

std::shared_ptr<fake::PeerConnection> pc_in(PeerConnectionState state) {
  auto pc = std::make_shared<fake::PeerConnection>(rtc::Configuration{});
  pc->script.close_reports_closed = false;
  pc->set_state(state, false);
  return pc;
}

TEST(StaleSweep, SelectionTable) {
  struct Row {
    std::optional<PeerConnectionState> state;  // nothing: a reservation
    nanoseconds age;
    bool picked_web;
    bool picked_self_hosted;
  };
  const auto S = PeerConnectionState::Connected;
  // Reading the rows, reservations go once their age in whole seconds passes 30 (30.9 s stays).
  // Disconnected, Failed and Closed go at any age. Connected goes only in Web mode, and only past
  // 120 s by even a nanosecond. New, Connecting and an unrecognised state go past 120 s in both
  // modes.
  const std::vector<Row> rows = {
      // Reservations: whole seconds above 30, in either mode.
      {std::nullopt, milliseconds(30900), false, false},
      {std::nullopt, seconds(31), true, true},
      {std::nullopt, -seconds(3600), false, false},  // created in the future: age zero
      // Dead or disconnected: at any age, in either mode.
      {PeerConnectionState::Disconnected, seconds(1), true, true},
      {PeerConnectionState::Failed, seconds(0), true, true},
      {PeerConnectionState::Closed, -seconds(10), true, true},
      // By age: strictly older than the stale age.
      {S, seconds(120), false, false},
      {S, seconds(120) + nanoseconds(1), true, false},
      {S, seconds(100000), true, false},
      {PeerConnectionState::Connecting, seconds(121), true, true},
      {PeerConnectionState::New, seconds(121), true, true},
      {PeerConnectionState::Connecting, seconds(120), false, false},
      {PeerConnectionState::New, seconds(5), false, false},
      {static_cast<PeerConnectionState>(42), seconds(121), true, true},  // the stack's own state
  };
  for (auto mode : {PlatformMode::Web, PlatformMode::SelfHosted}) {
    Harness h(config_for(mode));
    std::vector<std::shared_ptr<fake::PeerConnection>> pcs;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto pc = rows[i].state ? pc_in(*rows[i].state) : nullptr;
      pcs.push_back(pc);
      // Each entry is created its row's age before kNow, so a negative age puts its creation in
      // the future.
      h.insert("row" + std::to_string(i), "10.0.0.1", pc, kNow - rows[i].age);
    }
    h.run(engine::sweep_stale_connections(h.engine, kNow));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      bool expected = mode == PlatformMode::Web ? rows[i].picked_web : rows[i].picked_self_hosted;
      // Picked means the entry is gone from the table by the time the sweep returns.
      EXPECT_EQ(!h.has("row" + std::to_string(i)), expected)
          << "row " << i << " in " << (mode == PlatformMode::Web ? "Web" : "SelfHosted") << " mode";
      if (pcs[i]) {
        // Closes run detached from the sweep, so the count is polled; a picked entry is closed
        // exactly once and a kept one never.
        ASSERT_TRUE(eventually([&] { return pcs[i]->closes() == (expected ? 1 : 0); })) << "row " << i;
      }
    }
  }
}

TEST(StaleSweep, LogsTheCountOnceThenEachRemovedEntry) {
  Harness h(config_for(PlatformMode::SelfHosted));
  Capture capture;
  // Sweeping an empty table writes no line at all, not even a count of zero.
  h.run(engine::sweep_stale_connections(h.engine, kNow));
  EXPECT_TRUE(capture.records().empty());  // an empty table: silent

  auto failing = pc_in(PeerConnectionState::Failed);
  // This close fails, yet the entry is still removed and counted; the failure gets its own line
  // later.
  failing->script.close = base::unexpected("already torn down");
  // Forty seconds old without a peer connection, past the 30-second reservation limit.
  h.insert("old-reservation", "10.0.0.1", nullptr, kNow - seconds(40));
  h.insert("failed", "10.0.0.2", failing, kNow);
  h.insert("disconnected", "10.0.0.3", pc_in(PeerConnectionState::Disconnected), kNow);
  // Connected and just created, so in SelfHosted mode it is the one entry kept.
  h.insert("fresh", "10.0.0.4", pc_in(PeerConnectionState::Connected), kNow);
  h.run(engine::sweep_stale_connections(h.engine, kNow));

  std::vector<std::string> lines;  // the closes run beside these lines and log their own
  for (auto& m : capture.messages()) {
    // rfind at position 0 is a starts-with test.
    if (m.rfind("Periodic cleanup", 0) == 0 || m.rfind("Cleaned up stale", 0) == 0) lines.push_back(m);
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Periodic cleanup removing 3 stale connections");
  std::vector<std::string> removed(lines.begin() + 1, lines.begin() + 4);
  // Sorted, because the test does not depend on the order in which entries are removed.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"Cleaned up stale connection: disconnected",
                                               "Cleaned up stale connection: failed",
                                               "Cleaned up stale connection: old-reservation"}));
  EXPECT_EQ(h.size(), 1u);
  ASSERT_TRUE(eventually(
      [&] { return count_lines(capture, "Error closing peer connection during cleanup: already torn down") == 1; }));
  EXPECT_EQ(failing->closes(), 1);
  // A second sweep finds nothing more.
  capture.clear();
  h.run(engine::sweep_stale_connections(h.engine, kNow));
  EXPECT_TRUE(capture.records().empty());
}

TEST(StaleSweep, ClosesRunAfterTheLockIsReleased) {
  Harness h(config_for(PlatformMode::Web));
  auto pc = pc_in(PeerConnectionState::Closed);
  // Holding the gate stops the close inside the fake, so the table lock can be probed while the
  // close is pending.
  pc->close_gate.hold();
  h.insert("closed", "10.0.0.1", pc, kNow);
  h.run(engine::sweep_stale_connections(h.engine, kNow));  // returns while the close waits
  ASSERT_TRUE(pc->close_gate.wait_arrivals(1));
  // Taking the write lock here shows that the sweep released the table before its close ran.
  EXPECT_TRUE(h.engine->connections->try_write());
  pc->close_gate.release();
  // The close task lets its connection go when it ends; the runtime must not stop before.
  EXPECT_TRUE(eventually([&] { return pc.use_count() == 1; }));
}

TEST(PeriodicCleanup, SweepsAtOnceAndAgainEveryInterval) {
  auto config = config_for(PlatformMode::SelfHosted);
  // Ages are read from the manual wall clock installed below, so the test moves them by hand,
  // while the one-second interval brings the next sweep.
  config.periodic_cleanup_interval = async::Duration::seconds(1);
  Harness h(config);
  Capture capture;
  async::ManualWallClock clock(kNow);
  async::ScopedWallClock use(clock);
  // At 31 s this reservation is past the limit and goes in the sweep that runs at once; "young" at
  // 29 s stays until the clock moves 2 s.
  h.insert("abandoned", "10.0.0.1", nullptr, kNow - seconds(31));
  h.insert("young", "10.0.0.2", nullptr, kNow - seconds(29));
  auto task = async::spawn(h.runtime.executor(), engine::run_periodic_cleanup(h.engine));
  ASSERT_TRUE(eventually([&] { return count_lines(capture, "Cleaned up stale connection: abandoned") == 1; }));
  EXPECT_TRUE(h.has("young"));
  clock.advance(seconds(2));  // now 31 s old by the clock the next tick reads
  ASSERT_TRUE(eventually([&] { return count_lines(capture, "Cleaned up stale connection: young") == 1; }));
  task.abort();
  // Aborting the looping task makes its join report a cancellation instead of a value.
  EXPECT_TRUE(h.run(task.join()).error().cancelled());
}

// Three entries: "a" with the fixture's peer connection, "b" at the same address without one, and
// "c" at another address with its own; only the fixture's fake is watched.
struct CleanupFixture : ::testing::Test {
  Harness h;
  Capture capture;
  std::shared_ptr<fake::PeerConnection> pc = std::make_shared<fake::PeerConnection>(rtc::Configuration{});
  void SetUp() override {
    pc->script.close_reports_closed = false;
    h.insert("a", "10.0.0.1", pc);
    h.insert("b", "10.0.0.1");
    h.insert("c", "10.0.0.2", std::make_shared<fake::PeerConnection>(rtc::Configuration{}));
  }
  // The fixture's pc is always the one passed, whatever the id, so a close is counted even when
  // the id matches nothing.
  void remove_and_close(const std::string& id) { h.run(engine::remove_and_close_connection(h.engine, id, pc)); }
};

TEST_F(CleanupFixture, RemovesOnlyItsEntryAndClosesAfterTheLock) {
  bool lock_free_at_close = false;
  pc->close_gate.hold();
  // The watcher waits until the close reaches the gate, tries the write lock while the close is
  // held, then lets the close finish.
  std::thread watcher([&] {
    pc->close_gate.wait_arrivals(1);
    lock_free_at_close = static_cast<bool>(h.engine->connections->try_write());
    pc->close_gate.release();
  });
  // h.run drives the removal through its held close, so it returns only after the watcher releases
  // the gate.
  remove_and_close("a");
  watcher.join();
  EXPECT_TRUE(lock_free_at_close);
  EXPECT_FALSE(h.has("a"));
  EXPECT_TRUE(h.has("b"));
  EXPECT_TRUE(h.has("c"));
  EXPECT_EQ(pc->closes(), 1);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(CleanupFixture, ClosesEvenWhenTheEntryIsGone) {
  remove_and_close("not-there");
  EXPECT_EQ(pc->closes(), 1);
  // The table is untouched, and all three fixture entries remain.
  EXPECT_EQ(h.size(), 3u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(CleanupFixture, AFailedCloseIsOneWarning) {
  pc->script.close = base::unexpected("DTLS transport gone");
  remove_and_close("a");
  // The failure yields exactly one line in all, at Warn level.
  EXPECT_EQ(lines_from(capture, Level::Trace),
            std::vector<std::string>{"Error closing peer connection during cleanup: DTLS transport gone"});
  EXPECT_EQ(capture.records()[0].level, Level::Warn);
  // The entry is removed even though its close failed.
  EXPECT_FALSE(h.has("a"));
}

}  // namespace
