#pragma once
// Wraps a coroutine for co_spawn: the value travels in an optional, so T needs no default
// constructor, and coroutine parameters live in the frame, so the work (and a callable with
// its captures) stays alive for the whole run.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <type_traits>

namespace platform::async::detail {

template <class T>
using Body =
    std::conditional_t<std::is_void_v<T>, boost::asio::awaitable<void>, boost::asio::awaitable<std::optional<T>>>;

template <class T>
Body<T> run_awaitable(boost::asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
  } else {
    co_return co_await std::move(work);
  }
}

template <class T, class F>
Body<T> run_callable(F f) {
  if constexpr (std::is_void_v<T>) {
    co_await f();
  } else {
    co_return co_await f();
  }
}

}  // namespace platform::async::detail
