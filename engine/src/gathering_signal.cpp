#include "engine/gathering_signal.hpp"

#include "async/task.hpp"
#include "cancellation.hpp"
#include "log_target.hpp"
#include "runtime_executor.hpp"

#include <boost/asio/this_coro.hpp>

namespace engine {

using detail::road_log;
namespace rtc = platform::rtc;
namespace async = platform::async;

namespace {

bool still_gathering(rtc::IceGatheringState state) {
  return state == rtc::IceGatheringState::New || state == rtc::IceGatheringState::Gathering;
}

}  // namespace

boost::asio::awaitable<void> signal_gathering_complete(std::shared_ptr<GatheringSlot> slot) {
  auto sender = co_await slot->lock();
  if (auto tx = std::exchange(*sender, std::nullopt)) {
    std::move(*tx).send(async::Unit{});  // a receiver that is gone drops it
  }
}

std::function<void(rtc::IceGatheringState)> on_gathering_state(boost::asio::any_io_executor executor,
                                                               std::shared_ptr<GatheringSlot> slot) {
  return [executor = std::move(executor), slot = std::move(slot)](rtc::IceGatheringState state) {
    if (state == rtc::IceGatheringState::Complete) async::spawn(executor, signal_gathering_complete(slot)).detach();
  };
}

boost::asio::awaitable<GatheringSignal> arm_gathering_signal(rtc::PeerConnection& pc) {
  auto [tx, rx] = async::oneshot::channel<async::Unit>();
  GatheringSignal signal{std::make_shared<GatheringSlot>(std::move(tx)), std::move(rx)};
  if (still_gathering(pc.ice_gathering_state())) {
    auto current = co_await boost::asio::this_coro::executor;
    auto executor = detail::runtime_executor(current);
    pc.on_ice_gathering_state_change(on_gathering_state(std::move(executor), signal.slot));
    // A completion between the first reading and the registration reached no handler.
    if (!still_gathering(pc.ice_gathering_state())) co_await signal_gathering_complete(signal.slot);
  } else {
    co_await signal_gathering_complete(signal.slot);
  }
  co_return signal;
}

boost::asio::awaitable<void> remove_and_close_connection(const std::shared_ptr<const EngineState>& engine,
                                                         const std::string& connection_id,
                                                         const std::shared_ptr<rtc::PeerConnection>& pc) {
  {
    auto table = co_await engine->connections->write();
    table->remove(connection_id);
  }
  auto closed = co_await pc->close();
  if (!closed) {
    // The caller gave up during the close: the wait ends here, unreported.
    co_await detail::stop_if_cancelled();
    road_log().warn("Error closing peer connection during cleanup: {}", closed.error());
  }
}

}  // namespace engine
