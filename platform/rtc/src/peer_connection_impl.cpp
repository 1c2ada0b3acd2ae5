/*
 * Wraps a PeerCore for callers on any thread: handler setters and state snapshots act on the core
 * directly, while the description and close calls run on the core's loop through call_on_loop and
 * are awaited. Each hopped lambda captures its own share of the core, so the core outlives that
 * work even if the wrapper is dropped in the meantime.
 */
#include "peer_connection_impl.hpp"

#include "loop_call.hpp"

namespace platform::rtc::detail {
namespace {

class PeerConnectionImpl final : public PeerConnection {
 public:
  explicit PeerConnectionImpl(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}
  // Handlers are cleared at once on the dropping thread, so none fires after the last reference is
  // gone; the rest is posted to the loop that owns the core's transports, and the moved share
  // keeps the core alive until drop() runs there.
  ~PeerConnectionImpl() override {
    core_->handlers.clear();
    core_->loop().post([core = std::move(core_)] { core->drop(); });
  }

  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    core_->handlers.set(&Handlers::data_channel, std::move(handler));
  }
  void on_connection_state_change(std::function<void(PeerConnectionState)> handler) override {
    core_->handlers.set(&Handlers::state, std::move(handler));
  }
  void on_ice_gathering_state_change(std::function<void(IceGatheringState)> handler) override {
    core_->handlers.set(&Handlers::gathering, std::move(handler));
  }

  boost::asio::awaitable<Result<void>> set_remote_description(SessionDescription offer) override {
    return call_on_loop<void>(core_->loop(),
                              [core = core_, offer = std::move(offer)] { return core->set_remote_description(offer); });
  }
  boost::asio::awaitable<Result<SessionDescription>> create_answer() override {
    return call_on_loop<SessionDescription>(core_->loop(), [core = core_] { return core->create_answer(); });
  }
  boost::asio::awaitable<Result<void>> set_local_description(SessionDescription answer) override {
    return call_on_loop<void>(
        core_->loop(), [core = core_, answer = std::move(answer)] { return core->set_local_description(answer); });
  }
  // Atomic reads, answered without a hop to the loop.
  IceGatheringState ice_gathering_state() const override { return core_->gathering.load(); }
  PeerConnectionState connection_state() const override { return core_->state.load(); }
  std::optional<SessionDescription> local_description() const override { return core_->local_description(); }
  boost::asio::awaitable<Result<void>> close() override {
    // Always reports success: close() on a core that is already closed returns at once.
    return call_on_loop<void>(core_->loop(), [core = core_]() -> Result<void> {
      core->close();
      return {};
    });
  }

 private:
  std::shared_ptr<PeerCore> core_;
};

}  // namespace

std::shared_ptr<PeerConnection> make_peer_connection(std::shared_ptr<PeerCore> core) {
  return std::make_shared<PeerConnectionImpl>(std::move(core));
}

}  // namespace platform::rtc::detail
