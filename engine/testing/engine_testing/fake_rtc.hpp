/*
 * Fakes the WebRTC stack for unit tests. Api creates PeerConnections and runs test hooks around
 * each creation. A PeerConnection logs each call, passes one Gate per async operation, then
 * answers from its mutable Script. A DataChannel records sends and lets the test fire its
 * handlers. Each fake copies handlers out under its mutex and calls them after unlocking, so a
 * handler may call back into the fake. Counters and logs (arrivals, attempts, closes, calls) let a
 * test check how often and in what order operations ran.
 */
#pragma once
// A scriptable stand-in for the WebRTC stack, for the engine's unit tests: results of
// every operation chosen by the test, operations that wait until the test lets them go
// (and complete with "operation cancelled" when their caller gives up, as the real
// stack does), and handlers the test can fire from any thread.

#include "rtc/api.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake {

namespace rtc = platform::rtc;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The error every gated operation returns when its caller cancelled the wait.
inline constexpr const char* kCancelledText = "operation cancelled";

// A point where an operation can be made to wait. Held, every arriving operation waits
// until release(); a waiting operation whose caller cancels completes at once.
class Gate {
 public:
  // Affects only operations that call pass() afterwards; those already past the gate are not held
  // back.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }

  // Lets every waiting operation go, and every later one.
  void release() {
    // Completions run after the lock is released. Each one posts the resumption to its own
    // executor, so nothing resumes on the releasing thread.
    std::vector<std::function<void(bool)>> waiting;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      waiting.swap(waiting_);
    }
    for (auto& complete : waiting) complete(true);
  }

  // Blocks the test until `n` operations in all have arrived while held.
  bool wait_arrivals(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // Returns false on timeout. The count is never reset, so n is cumulative: after two arrivals
    // during an earlier hold, waiting for one more needs n = 3.
    return cv_.wait_for(lock, timeout, [&] { return arrivals_ >= n; });
  }
  int arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

  // true: released; false: the caller cancelled.
  asio::awaitable<bool> pass() {
    {
      std::lock_guard lock(mutex_);
      // An open gate completes at once without counting an arrival.
      if (!held_) co_return true;
    }
    // Wraps start() as an awaitable; the coroutine's handler carries its cancellation slot, which
    // start() connects to.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this](auto handler) { start(std::move(handler)); }, asio::use_awaitable);
  }

 private:
  template <class Handler>
  void start(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    // Shared by the completion stored in waiting_, the cancellation handler and the posted
    // resumption. done makes sure exactly one of release and cancel completes the handler.
    struct State {
      std::mutex mutex;
      bool done = false;
      std::optional<Handler> handler;
      asio::cancellation_slot slot;
      // Keeps the handler's executor counted as having work while the operation is parked, so its
      // run() does not return early.
      asio::executor_work_guard<decltype(executor)> guard;
      State(Handler h, decltype(executor) ex)
          : handler(std::move(h)), slot(asio::get_associated_cancellation_slot(*handler)), guard(ex) {}
    };
    auto state = std::make_shared<State>(std::move(handler), executor);
    std::function<void(bool)> complete = [state](bool released) {
      {
        std::lock_guard lock(state->mutex);
        // The later of release and cancel arrives here and does nothing.
        if (state->done) return;
        state->done = true;
      }
      auto ex = state->guard.get_executor();
      asio::post(ex, [state, released] {
        // The guard moves into a local, so the work count drops when this task ends. Clearing the
        // slot drops the cancellation handler, which holds a copy of complete, before the
        // coroutine resumes.
        auto guard = std::move(state->guard);
        if (state->slot.is_connected()) state->slot.clear();
        auto h = std::move(*state->handler);
        state->handler.reset();
        std::move(h)(released);
      });
    };
    if (state->slot.is_connected()) {
      // Any cancellation type completes the wait with false.
      state->slot.assign([complete](asio::cancellation_type) { complete(false); });
    }
    bool go = false;
    {
      std::lock_guard lock(mutex_);
      ++arrivals_;
      // held_ is read again under the lock. If release() ran since pass() checked it, go becomes
      // true and the operation completes at once rather than waiting forever.
      if (held_) waiting_.push_back(complete);
      else go = true;
    }
    // Wakes wait_arrivals; notifying outside the lock is fine because the count changed under it.
    cv_.notify_all();
    if (go) complete(true);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int arrivals_ = 0;
  std::vector<std::function<void(bool)>> waiting_;
};

class DataChannel final : public rtc::DataChannel {
 public:
  // Channels start Open unless the test passes another state.
  DataChannel(std::string label, std::uint16_t id, rtc::DataChannelState state = rtc::DataChannelState::Open)
      : label_(std::move(label)), id_(id), state_(state) {}

  const std::string& label() const override { return label_; }
  const std::string& protocol() const override { return protocol_; }
  std::uint16_t id() const override { return id_; }
  rtc::DataChannelState ready_state() const override { return state_.load(); }

  void on_open(std::function<void()> handler) override {
    std::unique_lock lock(mutex_);
    // On an already open channel the handler runs at once and is not stored. The lock is dropped
    // first so the handler may call into the channel.
    if (state_.load() == rtc::DataChannelState::Open) {
      lock.unlock();
      if (handler) handler();
      return;
    }
    on_open_ = std::move(handler);
  }
  void on_message(std::function<void(const rtc::Message&)> handler) override {
    std::lock_guard lock(mutex_);
    on_message_ = std::move(handler);
  }
  void on_error(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mutex_);
    on_error_ = std::move(handler);
  }
  void on_close(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    on_close_ = std::move(handler);
  }

  rtc::Result<std::size_t> send(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    // The state check comes first, so a closed channel reports "not open" even after fail_sends.
    if (state_.load() != rtc::DataChannelState::Open) return base::unexpected("data channel is not open");
    if (send_error_) return base::unexpected(*send_error_);
    sent_.emplace_back(data.begin(), data.end());
    return data.size();
  }

  // The test's side.

  // Delivers `payload` the way the stack does: a message over 65,536 bytes keeps only
  // its first bytes.
  void deliver(std::string_view payload, bool binary = true) {
    auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    // Stores at most kMaxStoredMessage bytes but reports the full size. A payload longer than that
    // limit arrives with only its first bytes and its true length.
    std::size_t stored = std::min(payload.size(), rtc::DataChannel::kMaxStoredMessage);
    rtc::Message message{{bytes, stored}, payload.size(), binary};
    std::function<void(const rtc::Message&)> handler;
    {
      std::lock_guard lock(mutex_);
      // Copied, not moved, so the same handler receives every later delivery.
      handler = on_message_;
    }
    if (handler) handler(message);
  }
  void open() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      state_.store(rtc::DataChannelState::Open);
      // on_open_ is moved out, so a second open() does not fire it again.
      handler = std::move(on_open_);
    }
    if (handler) handler();
  }
  void report_error(const std::string& text) {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = on_error_;
    }
    if (handler) handler(text);
  }
  // As the stack closes a channel: the close handler once, then every handler dropped.
  void close() {
    std::function<void()> handler;
    std::function<void(const rtc::Message&)> message;
    std::function<void(const std::string&)> error;
    std::function<void()> open;
    {
      std::lock_guard lock(mutex_);
      // The exchange makes close() run once: a second call sees Closed and returns.
      if (state_.exchange(rtc::DataChannelState::Closed) == rtc::DataChannelState::Closed) return;
      handler = std::move(on_close_);
      message = std::move(on_message_);
      error = std::move(on_error_);
      open = std::move(on_open_);
      // A moved-from std::function is left in an unspecified state, so each one is nulled
      // explicitly and the has_*_handler queries then report false. The other moved handlers are
      // destroyed at return, after the lock is released and the close handler has run.
      on_close_ = nullptr;
      on_message_ = nullptr;
      on_error_ = nullptr;
      on_open_ = nullptr;
    }
    if (handler) handler();
  }
  // Later sends fail with `text` while the channel stays open.
  void fail_sends(std::string text) {
    std::lock_guard lock(mutex_);
    send_error_ = std::move(text);
  }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& m : sent_) out.emplace_back(m.begin(), m.end());
    return out;
  }
  bool has_message_handler() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(on_message_);
  }
  bool has_close_handler() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(on_close_);
  }
  bool has_error_handler() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(on_error_);
  }

 private:
  const std::string label_;
  const std::string protocol_;
  const std::uint16_t id_;
  std::atomic<rtc::DataChannelState> state_;

  mutable std::mutex mutex_;
  std::function<void()> on_open_;
  std::function<void(const rtc::Message&)> on_message_;
  std::function<void(const std::string&)> on_error_;
  std::function<void()> on_close_;
  std::optional<std::string> send_error_;
  std::vector<std::vector<std::uint8_t>> sent_;
};

class PeerConnection final : public rtc::PeerConnection {
 public:
  // What the operations answer; change before they run.
  struct Script {
    // Each result is read under the lock after the gate passes, so a test may change it while the
    // operation waits at a held gate.
    rtc::Result<void> remote = {};
    rtc::Result<rtc::SessionDescription> answer = rtc::SessionDescription{rtc::SdpType::Answer,
                                                                          "v=0\r\nfake-answer\r\n"};
    rtc::Result<void> local = {};
    rtc::Result<void> close = {};
    // Local description once the local one is set; nothing: none.
    bool has_local_description = true;
    // Gathering state once the local description is set.
    rtc::IceGatheringState gathering_after_local = rtc::IceGatheringState::Gathering;
    // Answers of the next reads of the gathering state, before the current state is read.
    std::deque<rtc::IceGatheringState> gathering_reads;
    // Runs when a gathering handler is registered (after it is stored).
    std::function<void(PeerConnection&)> on_gathering_registered;
    // Close delivers Closed to the state handler, as the stack does.
    bool close_reports_closed = true;
  };

  explicit PeerConnection(rtc::Configuration config) : config_(std::move(config)) {}
  // As the stack's teardown: every announced channel closes.
  ~PeerConnection() override {
    // Only channels that still have a non-Closed state fire close handlers, on the thread that
    // destroys the connection.
    for (auto& channel : channels_) channel->close();
  }

  void on_data_channel(std::function<void(std::shared_ptr<rtc::DataChannel>)> handler) override {
    std::lock_guard lock(mutex_);
    data_channel_ = std::move(handler);
  }
  void on_connection_state_change(std::function<void(rtc::PeerConnectionState)> handler) override {
    std::lock_guard lock(mutex_);
    state_handler_ = std::move(handler);
  }
  void on_ice_gathering_state_change(std::function<void(rtc::IceGatheringState)> handler) override {
    std::function<void(PeerConnection&)> hook;
    {
      std::lock_guard lock(mutex_);
      gathering_handler_ = std::move(handler);
      // Counts every registration, replacements included. The hook runs after the store and
      // outside the lock, so it can call set_gathering and reach the new handler.
      ++gathering_registrations_;
      hook = script.on_gathering_registered;
    }
    if (hook) hook(*this);
  }

  asio::awaitable<rtc::Result<void>> set_remote_description(rtc::SessionDescription offer) override {
    {
      std::lock_guard lock(mutex_);
      // The offer and the call are recorded before the gate, so a test holding remote_gate can
      // inspect them while the operation waits.
      remote_ = offer;
      calls_.push_back("set_remote_description");
    }
    // A cancelled wait answers kCancelledText without reading the script.
    if (!co_await remote_gate.pass()) co_return base::unexpected(kCancelledText);
    std::lock_guard lock(mutex_);
    co_return script.remote;
  }
  asio::awaitable<rtc::Result<rtc::SessionDescription>> create_answer() override {
    record("create_answer");
    if (!co_await answer_gate.pass()) co_return base::unexpected(kCancelledText);
    std::lock_guard lock(mutex_);
    co_return script.answer;
  }
  asio::awaitable<rtc::Result<void>> set_local_description(rtc::SessionDescription answer) override {
    record("set_local_description");
    if (!co_await local_gate.pass()) co_return base::unexpected(kCancelledText);
    rtc::Result<void> result;
    {
      std::lock_guard lock(mutex_);
      result = script.local;
      // Only success stores the answer and the scripted gathering state; a failure leaves both as
      // they were.
      if (result) {
        local_ = answer;
        gathering_.store(script.gathering_after_local);
      }
    }
    co_return result;
  }

  rtc::IceGatheringState ice_gathering_state() const override {
    std::lock_guard lock(mutex_);
    ++gathering_reads_;
    // Scripted answers are used one per read and also stored. With gathering_reads {Gathering,
    // Complete}, reads answer Gathering, then Complete, then Complete again from gathering_.
    if (!script.gathering_reads.empty()) {
      auto s = script.gathering_reads.front();
      script.gathering_reads.pop_front();
      gathering_.store(s);
      return s;
    }
    return gathering_.load();
  }
  rtc::PeerConnectionState connection_state() const override { return state_.load(); }
  std::optional<rtc::SessionDescription> local_description() const override {
    std::lock_guard lock(mutex_);
    if (!script.has_local_description || !local_) return std::nullopt;
    auto desc = *local_;
    // to_string of the bool gives "1" when gathering was Complete at this read and "0" otherwise,
    // so a test can tell when the description was taken.
    desc.sdp += "a=candidates-read:" + std::to_string(gathering_.load() == rtc::IceGatheringState::Complete) + "\r\n";
    return desc;
  }

  asio::awaitable<rtc::Result<void>> close() override {
    record("close");
    // Counted before the gate, so held and cancelled closes are included.
    ++closes_;
    if (!co_await close_gate.pass()) co_return base::unexpected(kCancelledText);
    rtc::Result<void> result;
    std::function<void(rtc::PeerConnectionState)> handler;
    {
      std::lock_guard lock(mutex_);
      result = script.close;
      // Only the first close that passes its gate reports Closed, and only if the script asks for
      // it. The Closed state is stored whatever script.close answers.
      if (!closed_ && script.close_reports_closed) handler = state_handler_;
      closed_ = true;
      state_.store(rtc::PeerConnectionState::Closed);
    }
    if (handler) handler(rtc::PeerConnectionState::Closed);
    // Every close that passes its gate drops all handlers, a failing one included.
    clear_handlers();
    co_return result;
  }

  // The test's side.

  // Changes the connection state; with `report`, tells the state handler.
  void set_state(rtc::PeerConnectionState s, bool report = true) {
    // With report false, only connection_state() changes and no handler runs.
    state_.store(s);
    std::function<void(rtc::PeerConnectionState)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = state_handler_;
    }
    if (report && handler) handler(s);
  }
  // Changes the gathering state and tells the gathering handler.
  void set_gathering(rtc::IceGatheringState s) {
    gathering_.store(s);
    std::function<void(rtc::IceGatheringState)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = gathering_handler_;
    }
    if (handler) handler(s);
  }
  // Announces a channel as the remote side would.
  std::shared_ptr<DataChannel> announce(std::string label, std::uint16_t id) {
    auto channel = std::make_shared<DataChannel>(std::move(label), id);
    std::function<void(std::shared_ptr<rtc::DataChannel>)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = data_channel_;
      // The channel is kept so the destructor can close it. It is returned even when no handler is
      // registered.
      channels_.push_back(channel);
    }
    if (handler) handler(channel);
    return channel;
  }

  const rtc::Configuration& config() const { return config_; }
  std::optional<rtc::SessionDescription> remote() const {
    std::lock_guard lock(mutex_);
    return remote_;
  }
  int closes() const { return closes_.load(); }
  int gathering_registrations() const {
    std::lock_guard lock(mutex_);
    return gathering_registrations_;
  }
  int gathering_reads() const {
    std::lock_guard lock(mutex_);
    return gathering_reads_;
  }
  bool has_data_channel_handler() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(data_channel_);
  }
  bool has_state_handler() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(state_handler_);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_handlers() {
    // Declared before the lock, so the swapped-out handlers are destroyed after it is released.
    std::function<void(std::shared_ptr<rtc::DataChannel>)> a;
    std::function<void(rtc::PeerConnectionState)> b;
    std::function<void(rtc::IceGatheringState)> c;
    std::lock_guard lock(mutex_);
    a.swap(data_channel_);
    b.swap(state_handler_);
    c.swap(gathering_handler_);
  }

  // Touch only before the operation runs, or under the test's own ordering.
  mutable Script script;
  // One gate per async operation, all open until the test holds them.
  Gate remote_gate, answer_gate, local_gate, close_gate;

 private:
  void record(const char* call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }

  const rtc::Configuration config_;
  mutable std::mutex mutex_;
  std::function<void(std::shared_ptr<rtc::DataChannel>)> data_channel_;
  std::function<void(rtc::PeerConnectionState)> state_handler_;
  std::function<void(rtc::IceGatheringState)> gathering_handler_;
  std::atomic<rtc::PeerConnectionState> state_{rtc::PeerConnectionState::New};
  // Mutable because the const state read stores each scripted answer.
  mutable std::atomic<rtc::IceGatheringState> gathering_{rtc::IceGatheringState::New};
  std::optional<rtc::SessionDescription> remote_, local_;
  std::vector<std::shared_ptr<DataChannel>> channels_;
  std::vector<std::string> calls_;
  std::atomic<int> closes_{0};
  int gathering_registrations_ = 0;
  mutable int gathering_reads_ = 0;
  // Set by the first close that passes its gate; later closes never report Closed again.
  bool closed_ = false;
};

class Api final : public rtc::Api {
 public:
  rtc::Result<std::shared_ptr<rtc::PeerConnection>> create_peer_connection(const rtc::Configuration& config) override {
    std::function<void(PeerConnection&)> hook;
    std::function<void()> attempt;
    {
      std::lock_guard lock(mutex_);
      attempt = on_attempt_;
    }
    // Runs outside the lock before the attempt is counted, so it may call into the Api.
    if (attempt) attempt();
    std::shared_ptr<PeerConnection> pc;
    {
      std::lock_guard lock(mutex_);
      ++attempts_;
      // A failure returns before prepare and before recording. attempts() counts it, but created()
      // does not.
      if (fail_with_) return base::unexpected(*fail_with_);
      pc = std::make_shared<PeerConnection>(config);
      // Runs under the Api's lock, so it must not call back into the Api; it may script the
      // connection freely.
      if (prepare_) prepare_(*pc);
      created_.push_back(pc);
      hook = on_created_;
    }
    // Runs after the connection is in created(), so last() already returns it.
    if (hook) hook(*pc);
    return std::shared_ptr<rtc::PeerConnection>(pc);
  }
  // A fake peer connection holds no descriptor.
  std::size_t descriptors_per_peer() const override { return 0; }
  // Every offer is answerable unless the test says otherwise.
  rtc::Result<void> check_offer(std::string_view) const override {
    // The offer text is ignored; only the test's refusal decides.
    std::lock_guard lock(mutex_);
    if (refuse_offers_) return base::unexpected(*refuse_offers_);
    return {};
  }
  // check_offer refuses every offer with `text` from now on.
  void refuse_offers(std::string text) {
    std::lock_guard lock(mutex_);
    refuse_offers_ = std::move(text);
  }
  void refuse_offers_no_more() {
    std::lock_guard lock(mutex_);
    refuse_offers_.reset();
  }

  // Creation fails with `text` from now on.
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    fail_with_ = std::move(text);
  }
  // Runs on each new peer connection before anyone else sees it (to set its script).
  void prepare(std::function<void(PeerConnection&)> f) {
    std::lock_guard lock(mutex_);
    prepare_ = std::move(f);
  }
  // Runs at the start of each attempt, failed ones included.
  void on_attempt(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    on_attempt_ = std::move(f);
  }
  // Runs after each creation, outside the fake's lock.
  void on_created(std::function<void(PeerConnection&)> f) {
    std::lock_guard lock(mutex_);
    on_created_ = std::move(f);
  }

  std::vector<std::shared_ptr<PeerConnection>> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }
  std::shared_ptr<PeerConnection> last() const {
    std::lock_guard lock(mutex_);
    // nullptr until a creation succeeds.
    return created_.empty() ? nullptr : created_.back();
  }
  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> fail_with_;
  std::function<void(PeerConnection&)> prepare_;
  std::function<void(PeerConnection&)> on_created_;
  std::function<void()> on_attempt_;
  std::vector<std::shared_ptr<PeerConnection>> created_;
  int attempts_ = 0;
  std::optional<std::string> refuse_offers_;
};

}  // namespace fake
