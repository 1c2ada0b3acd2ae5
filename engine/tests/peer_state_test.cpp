// ctest labels: tsan
// Connection-state reports: every one logged, failed and closed ones removed from the
// table by a task of their own, nothing ever closed.
#include "engine/peer_state.hpp"

#include "engine_support.hpp"

#include <chrono>
#include <thread>

namespace {

using namespace engine_test;
using platform::rtc::PeerConnectionState;

// Each test starts with three table entries, only "conn-a" wired to a state handler, and a Capture
// that records the log lines checked below.
struct StateFixture : ::testing::Test {
  Harness h;
  std::shared_ptr<engine::RuntimeHop> hop = std::make_shared<engine::RuntimeHop>(h.runtime.executor());
  Capture capture;
  std::shared_ptr<fake::PeerConnection> pc = std::make_shared<fake::PeerConnection>(platform::rtc::Configuration{});
  std::shared_ptr<fake::PeerConnection> other = std::make_shared<fake::PeerConnection>(platform::rtc::Configuration{});

  void SetUp() override {
    h.insert("conn-a", "10.0.0.1", pc);
    h.insert("conn-ab", "10.0.0.1", other);  // shares a prefix, never touched
    h.insert("conn-b", "10.0.0.2");
    // Only pc reports into the table, so any change to "conn-ab" or "conn-b" would point to a key
    // match that is not exact.
    pc->on_connection_state_change(engine::on_peer_state_change(hop, h.engine, "conn-a", "10.0.0.1"));
  }
  // Drops the handler registered in SetUp before the fixture's members are destroyed.
  void TearDown() override { pc->clear_handlers(); }
};

TEST_F(StateFixture, DisconnectedAndProgressOnlyLog) {
  pc->set_state(PeerConnectionState::Connecting);
  pc->set_state(PeerConnectionState::Connected);
  pc->set_state(PeerConnectionState::Disconnected);
  EXPECT_EQ(lines_from(capture, Level::Info),
            (std::vector<std::string>{"Peer Connection State (conn-a): connecting",
                                      "Peer Connection State (conn-a): connected",
                                      "Peer Connection State (conn-a): disconnected"}));
  // Three entries from SetUp, none removed by connecting, connected or disconnected.
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(pc->closes(), 0);
}

// Failed and Closed each start their own removal, so the cleanup line appears twice even though
// only one entry goes away.
TEST_F(StateFixture, FailedThenClosedRemovesOnceAndLogsTwice) {
  pc->set_state(PeerConnectionState::Failed);
  pc->set_state(PeerConnectionState::Closed);
  // Removal runs on a task of its own, so the test polls instead of checking right after
  // set_state.
  ASSERT_TRUE(eventually([&] { return count_lines(capture, "Cleaned up PeerConnection: conn-a") == 2; }));
  EXPECT_TRUE(has_line(capture, Level::Info, "Peer Connection State (conn-a): failed"));
  EXPECT_TRUE(has_line(capture, Level::Info, "Peer Connection State (conn-a): closed"));
  EXPECT_FALSE(h.has("conn-a"));
  // "conn-ab" shares the prefix "conn-a" and must survive, which shows removal matches the whole
  // key.
  EXPECT_TRUE(h.has("conn-ab"));
  EXPECT_TRUE(h.has("conn-b"));
  EXPECT_EQ(pc->closes(), 0);
  EXPECT_EQ(other->closes(), 0);
}

TEST_F(StateFixture, AfterTheHopIsClosedAReportOnlyLogs) {
  hop->close();
  pc->set_state(PeerConnectionState::Failed);
  EXPECT_TRUE(has_line(capture, Level::Info, "Peer Connection State (conn-a): failed"));
  // A removal started anyway would have run by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(h.has("conn-a"));
  // A closed hop refuses new tasks: spawn returns false and the given cleanup never runs, leaving
  // the count at zero.
  EXPECT_FALSE(hop->spawn(engine::cleanup_peer_connection(h.engine, "conn-a", "10.0.0.1")));
  EXPECT_EQ(count_lines(capture, "Cleaned up PeerConnection: conn-a"), 0);
}

TEST_F(StateFixture, ReportForAGoneEntryStillLogs) {
  // Removing the entry first shows a Closed report still runs cleanup and logs, while the size
  // stays at two.
  h.with_table([](engine::Connections& t) { return t.remove("conn-a").has_value(); });
  pc->set_state(PeerConnectionState::Closed);
  ASSERT_TRUE(eventually([&] { return count_lines(capture, "Cleaned up PeerConnection: conn-a") == 1; }));
  EXPECT_EQ(h.size(), 2u);
}

TEST_F(StateFixture, HandlerReturnsWhileTheTableIsLocked) {
  auto held = h.engine->connections->try_write();
  ASSERT_TRUE(held);
  pc->set_state(PeerConnectionState::Failed);  // must not wait for the lock
  EXPECT_TRUE(has_line(capture, Level::Info, "Peer Connection State (conn-a): failed"));
  // waiting() equal to 1 shows the removal task is queued behind the held write lock rather than
  // running inside the handler.
  ASSERT_TRUE(eventually([&] { return h.engine->connections->waiting() == 1; }));
  EXPECT_EQ(count_lines(capture, "Cleaned up PeerConnection: conn-a"), 0);
  // Releasing the lock lets the queued removal finish.
  held.unlock();
  ASSERT_TRUE(eventually([&] { return count_lines(capture, "Cleaned up PeerConnection: conn-a") == 1; }));
  EXPECT_FALSE(h.has("conn-a"));
}

}  // namespace
