#pragma once
// Races an operation against a deadline. The operation starts first; when the deadline
// passes it is cancelled and awaited, and a result it produced anyway still wins: a result
// that is already there beats the deadline. Errors of the operation itself are rethrown.
//
//   auto r = co_await timeout(std::chrono::seconds(2), rx.recv());
//   if (!r) { /* TimedOut */ }

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <type_traits>

#include "async/detail/body.hpp"
#include "async/duration.hpp"
#include "base/result.hpp"

namespace platform::async {

struct TimedOut {};

namespace detail {
inline bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace detail

template <class T>
boost::asio::awaitable<base::Result<T, TimedOut>> timeout_at(std::chrono::steady_clock::time_point deadline,
                                                             boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  if constexpr (std::is_void_v<T>) {
    auto [order, e, ec] = co_await asio::experimental::make_parallel_group(
                              asio::co_spawn(ex, detail::run_awaitable<T>(std::move(op)), asio::deferred),
                              timer.async_wait(asio::deferred))
                              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!e) co_return base::Result<void, TimedOut>();
    if (!ec && detail::is_abort(e)) co_return base::unexpected(TimedOut{});
    std::rethrow_exception(e);
  } else {
    auto [order, e, value, ec] = co_await asio::experimental::make_parallel_group(
                                     asio::co_spawn(ex, detail::run_awaitable<T>(std::move(op)), asio::deferred),
                                     timer.async_wait(asio::deferred))
                                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!e) co_return std::move(*value);
    // The deadline passed (the timer was not itself cancelled) and the operation gave way.
    if (!ec && detail::is_abort(e)) co_return base::unexpected(TimedOut{});
    std::rethrow_exception(e);
  }
}

template <class T, class Rep, class Period>
boost::asio::awaitable<base::Result<T, TimedOut>> timeout(std::chrono::duration<Rep, Period> limit,
                                                          boost::asio::awaitable<T> op) {
  return timeout_at(saturating_add(std::chrono::steady_clock::now(), limit), std::move(op));
}

template <class T>
boost::asio::awaitable<base::Result<T, TimedOut>> timeout(Duration limit, boost::asio::awaitable<T> op) {
  return timeout_at(deadline_after(limit), std::move(op));
}

}  // namespace platform::async
