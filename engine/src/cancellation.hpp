#pragma once
// The stack answers a cancelled wait with an error value. A caller that gave up must not
// take that for a failure of the operation and act on it: after a failed stack operation
// the engine first ends the coroutine the way every other cancelled wait does.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace engine::detail {

inline boost::asio::awaitable<void> stop_if_cancelled() {
  // Kept in a variable: g++ 12 miscompiles a co_await result bound straight to a
  // reference parameter.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace engine::detail
