#pragma once
// A one-shot channel: one value from one sender to one receiver.
// - send() consumes the sender; when the receiver is gone the value is dropped.
// - A sender destroyed without sending closes the channel: the receiver gets Closed.
// - recv() is cancellable (Asio per-operation cancellation); after a cancelled wait the
//   receiver can wait again and nothing is lost.
//
//   auto [tx, rx] = oneshot::channel<std::uint16_t>();
//   std::move(tx).send(4000);
//   auto port = co_await rx.recv();        // Result<uint16_t, Closed>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "async/detail/wait.hpp"
#include "base/result.hpp"

namespace platform::async {

// The value of a channel that carries no data.
using Unit = std::monostate;

namespace oneshot {

// The sender went away without sending.
struct Closed {};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct State {
  std::shared_ptr<async::detail::WaitList> waits = std::make_shared<async::detail::WaitList>();
  std::optional<T> value;      // guarded by waits->mutex()
  bool sender_alive = true;    // guarded by waits->mutex()
  bool receiver_alive = true;  // guarded by waits->mutex()
};
}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // True when the value reached the channel; false when the receiver is gone (or this sender
  // is empty), in which case the value is dropped.
  bool send(T value) && {
    auto state = std::move(state_);
    if (!state) return false;
    {
      std::lock_guard lock(state->waits->mutex());
      state->sender_alive = false;
      if (!state->receiver_alive) return false;
      state->value.emplace(std::move(value));
    }
    state->waits->notify_all();
    return true;
  }

  // True when the receiver is gone, so a send would be lost.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->waits->mutex());
    return !state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    {
      std::lock_guard lock(state->waits->mutex());
      state->sender_alive = false;
    }
    state->waits->notify_all();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The value, or Closed when the sender went away unsent (or the value was already taken).
  boost::asio::awaitable<base::Result<T, Closed>> recv() {
    auto state = state_;
    if (state && !ready(*state)) {
      auto ex = co_await boost::asio::this_coro::executor;
      // Named, not a temporary in the co_await expression (see detail::acquire).
      auto start = [state, ex](auto handler) {
        state->waits->async_wait(ex, async::detail::WaitHandler(std::move(handler)),
                                 [&state] { return state->value.has_value() || !state->sender_alive; });
      };
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
          std::move(start), boost::asio::use_awaitable);
    }
    co_return take(state);
  }

  // Without waiting: nullopt while the sender may still send.
  std::optional<base::Result<T, Closed>> try_recv() {
    if (state_ && !ready(*state_)) return std::nullopt;
    return take(state_);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  // Once ready, a channel stays ready: only this receiver takes the value.
  static bool ready(detail::State<T>& state) {
    std::lock_guard lock(state.waits->mutex());
    return state.value.has_value() || !state.sender_alive;
  }

  static base::Result<T, Closed> take(const std::shared_ptr<detail::State<T>>& state) {
    if (state) {
      std::lock_guard lock(state->waits->mutex());
      if (state->value) {
        base::Result<T, Closed> out(std::move(*state->value));
        state->value.reset();
        return out;
      }
    }
    return base::unexpected(Closed{});
  }

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->waits->mutex());
    state->receiver_alive = false;
    state->value.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace oneshot
}  // namespace platform::async
