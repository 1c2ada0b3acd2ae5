#pragma once
// Runs a piece of work on a loop thread and completes the awaiting coroutine on its
// own executor. A cancelled wait completes at once with an error; the work itself
// still runs (or has run) on the loop and its result is dropped.

#include "loop.hpp"
#include "rtc/types.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>

namespace platform::rtc::detail {

inline constexpr const char* kCancelledText = "operation cancelled";

template <class T, class Handler, class Executor>
struct LoopCallState {
  std::atomic<bool> done{false};
  std::optional<Handler> handler;
  boost::asio::cancellation_slot slot;
  const Executor executor;
  boost::asio::executor_work_guard<Executor> guard;  // released with the state, on the caller's side
  LoopCallState(Handler h, Executor ex)
      : handler(std::move(h)), slot(boost::asio::get_associated_cancellation_slot(*handler)), executor(ex), guard(ex) {}
};

template <class T, class Work>
boost::asio::awaitable<Result<T>> call_on_loop(Loop& loop, Work work) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [&loop](auto handler, Work w) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        using State = LoopCallState<T, Handler, decltype(executor)>;
        auto state = std::make_shared<State>(std::move(handler), executor);
        if (state->slot.is_connected()) {
          state->slot.assign([state](asio::cancellation_type) {
            if (state->done.exchange(true)) return;
            auto caller_executor = state->executor;
            asio::post(caller_executor, [state]() mutable {
              auto h = std::move(*state->handler);
              state->handler.reset();
              std::move(h)(Result<T>(base::unexpected(kCancelledText)));
            });
          });
        }
        loop.post([state, work = std::move(w)]() mutable {
          Result<T> result = work();
          // The state, and with it the work guard, goes along with the completion: once it
          // is posted the caller may finish and its context be destroyed at any moment, so
          // the loop must not release anything of the caller's after the post.
          const auto& caller_executor = state->executor;
          asio::post(caller_executor, [state = std::move(state), result = std::move(result)]() mutable {
            if (state->done.exchange(true)) return;
            if (state->slot.is_connected()) state->slot.clear();
            auto h = std::move(*state->handler);
            state->handler.reset();
            std::move(h)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace platform::rtc::detail
