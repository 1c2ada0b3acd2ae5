#pragma once
// Helpers shared by the async layer's tests.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace platform::async::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (in real time, generously) until `cond` holds; throws when it never does.
// Pass lambdas that capture by reference only: g++ 12 destroys a lambda temporary in a
// co_await expression twice, harmless only for a closure without destructors.
inline asio::awaitable<void> until(std::function<bool()> cond, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("condition never held");
    co_await sleep_for(1ms);
  }
}

}  // namespace platform::async::testing

// ASSERT_* cannot be used in a coroutine (it returns); this ends the coroutine instead.
#define CO_ASSERT_TRUE(cond)               \
  do {                                     \
    if (!(cond)) {                         \
      ADD_FAILURE() << "expected: " #cond; \
      co_return;                           \
    }                                      \
  } while (0)
