#pragma once
// Tasks: a coroutine spawned on the runtime, each on a strand of its own, with a handle that
// aborts it or awaits its end. Dropping the handle detaches the task; it runs on.
//
//   auto task = spawn(ex, serve());                       // an awaitable
//   auto other = spawn(ex, [&]() -> awaitable<int> {...}); // or a callable, kept alive
//   task.abort();                                         // at its next suspension point
//   auto end = co_await task.join();                      // Result<T, JoinError>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include "async/detail/body.hpp"
#include "async/oneshot.hpp"
#include "base/result.hpp"

namespace platform::async {

struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind;
  std::string what;  // the exception's text when Failed
  bool cancelled() const { return kind == Kind::Cancelled; }
};

template <class T>
using JoinResult = base::Result<T, JoinError>;

template <class T>
class Task;

namespace detail {

template <class T>
Task<T> start(const boost::asio::any_io_executor& ex, Body<T> body);

template <class T>
struct TaskState {
  explicit TaskState(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;  // emitted on the strand only
  bool ended = false;                       // touched on the strand only
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  oneshot::Sender<JoinResult<T>> done;
};

}  // namespace detail

template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  // Cancels the task at its next suspension point. No effect once it has ended.
  void abort() {
    if (!state_) return;
    state_->abort_requested.store(true, std::memory_order_release);
    boost::asio::post(state_->strand, [state = state_] {
      if (!state->ended) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const { return state_ && state_->finished.load(std::memory_order_acquire); }

  // Waits for the task's end: its result, Cancelled after an abort, or Failed with the text of
  // the exception it ended with. Once per task.
  boost::asio::awaitable<JoinResult<T>> join() {
    auto end = co_await done_.recv();
    if (!end) co_return base::unexpected(JoinError{JoinError::Kind::Cancelled, {}});
    co_return std::move(*end);
  }

  // Lets the task run on without a handle.
  void detach() {
    state_.reset();
    done_ = {};
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend Task<U> detail::start(const boost::asio::any_io_executor& ex, detail::Body<U> body);
  Task(std::shared_ptr<detail::TaskState<T>> state, oneshot::Receiver<JoinResult<T>> done)
      : state_(std::move(state)), done_(std::move(done)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
  oneshot::Receiver<JoinResult<T>> done_;
};

namespace detail {

inline JoinError classify(std::exception_ptr e, bool abort_requested) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (abort_requested && err.code() == boost::asio::error::operation_aborted) {
      return {JoinError::Kind::Cancelled, {}};
    }
    return {JoinError::Kind::Failed, err.what()};
  } catch (const std::exception& err) {
    return {JoinError::Kind::Failed, err.what()};
  } catch (...) {
    return {JoinError::Kind::Failed, "unknown exception"};
  }
}

template <class T>
void finish(const std::shared_ptr<TaskState<T>>& state, JoinResult<T> result) {
  state->ended = true;
  state->finished.store(true, std::memory_order_release);
  std::move(state->done).send(std::move(result));
  // The spawn machinery is still unwinding on this strand and its cancellation slot lives
  // in `state`: let the last reference go only after it is done.
  boost::asio::post(state->strand, [state] {});
}

template <class T>
Task<T> start(const boost::asio::any_io_executor& ex, Body<T> body) {
  auto strand = boost::asio::make_strand(ex);
  auto state = std::make_shared<TaskState<T>>(strand);
  auto [tx, rx] = oneshot::channel<JoinResult<T>>();
  state->done = std::move(tx);
  Task<T> task(state, std::move(rx));
  auto failed = [state](std::exception_ptr e) {
    finish<T>(state, base::unexpected(classify(e, state->abort_requested.load())));
  };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(
        strand, std::move(body),
        boost::asio::bind_cancellation_slot(state->signal.slot(), [state, failed](std::exception_ptr e) {
          if (e) return failed(e);
          finish<T>(state, JoinResult<T>());
        }));
  } else {
    boost::asio::co_spawn(strand, std::move(body),
                          boost::asio::bind_cancellation_slot(
                              state->signal.slot(), [state, failed](std::exception_ptr e, std::optional<T> value) {
                                if (e) return failed(e);
                                finish<T>(state, JoinResult<T>(std::move(*value)));
                              }));
  }
  return task;
}

template <class F>
using CallableResult = typename std::invoke_result_t<F&>::value_type;

}  // namespace detail

// Spawns `work` on `ex`, on a strand of its own.
template <class T, class Executor>
Task<T> spawn(const Executor& ex, boost::asio::awaitable<T> work) {
  return detail::start<T>(boost::asio::any_io_executor(ex), detail::run_awaitable<T>(std::move(work)));
}

// Spawns the coroutine `f()`. `f` and its captures live until the coroutine ends, so a lambda
// with captures is safe here (unlike `spawn(ex, lambda())`, whose closure dies at once).
template <class Executor, class F, class = std::enable_if_t<std::is_invocable_v<F&>>>
Task<detail::CallableResult<F>> spawn(const Executor& ex, F f) {
  using T = detail::CallableResult<F>;
  return detail::start<T>(boost::asio::any_io_executor(ex), detail::run_callable<T>(std::move(f)));
}

}  // namespace platform::async
