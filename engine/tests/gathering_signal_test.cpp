// ctest labels: tsan
// The gathering signal's slot and handler, and the clean-up after a failed negotiation.
#include "engine/gathering_signal.hpp"

#include "engine_support.hpp"

namespace {

using namespace engine_test;
namespace rtc = platform::rtc;

TEST(GatheringSignal, OnlyCompleteFiresAndOnlyOnce) {
  Harness h;
  auto [tx, rx] = async::oneshot::channel<async::Unit>();
  auto slot = std::make_shared<engine::GatheringSlot>(std::move(tx));
  auto handler = engine::on_gathering_state(std::make_shared<engine::RuntimeHop>(h.runtime.executor()), slot);
  auto still_full = [&] {
    auto sender = slot->try_lock();
    return sender && sender->has_value();
  };
  handler(rtc::IceGatheringState::New);
  handler(rtc::IceGatheringState::Gathering);
  EXPECT_TRUE(still_full());
  EXPECT_FALSE(rx.try_recv());

  handler(rtc::IceGatheringState::Complete);
  handler(rtc::IceGatheringState::Complete);  // the second firing finds the slot empty
  // The runtime takes the sender out of the slot, then sends: wait for the value itself.
  std::optional<base::Result<async::Unit, async::oneshot::Closed>> got;
  ASSERT_TRUE(eventually([&] { return (got = rx.try_recv()).has_value(); }));
  EXPECT_FALSE(still_full());
  EXPECT_TRUE(got->has_value());
  EXPECT_FALSE(rx.try_recv()->has_value());  // no second value
}

TEST(GatheringSignal, FiringWithTheReceiverGoneIsSilent) {
  Harness h;
  Capture capture;
  auto [tx, rx] = async::oneshot::channel<async::Unit>();
  auto slot = std::make_shared<engine::GatheringSlot>(std::move(tx));
  { auto gone = std::move(rx); }
  h.run(engine::signal_gathering_complete(slot));
  EXPECT_TRUE(capture.records().empty());
}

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
  void remove_and_close(const std::string& id) {
    h.run(engine::remove_and_close_connection(h.engine, id, pc));
  }
};

TEST_F(CleanupFixture, RemovesOnlyItsEntryAndClosesAfterTheLock) {
  bool lock_free_at_close = false;
  pc->close_gate.hold();
  std::thread watcher([&] {
    pc->close_gate.wait_arrivals(1);
    lock_free_at_close = static_cast<bool>(h.engine->connections->try_write());
    pc->close_gate.release();
  });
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
  EXPECT_EQ(h.size(), 3u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(CleanupFixture, AFailedCloseIsOneWarning) {
  pc->script.close = base::unexpected("DTLS transport gone");
  remove_and_close("a");
  EXPECT_EQ(lines_from(capture, Level::Trace),
            std::vector<std::string>{"Error closing peer connection during cleanup: DTLS transport gone"});
  EXPECT_EQ(capture.records()[0].level, Level::Warn);
  EXPECT_FALSE(h.has("a"));
}

}  // namespace
