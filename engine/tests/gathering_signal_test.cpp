// ctest labels: tsan
// The gathering signal's slot and handler.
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
  // Named again: clang 14 cannot capture a structured binding.
  ASSERT_TRUE(eventually([&, &receiver = rx] { return (got = receiver.try_recv()).has_value(); }));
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

}  // namespace
