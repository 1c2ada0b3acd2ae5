#pragma once
// The async runtime: one io_context run by a pool of threads.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "async/task.hpp"

namespace platform::async {

class Runtime {
 public:
  // threads == 0: one per hardware thread.
  explicit Runtime(std::size_t threads = 0);
  // Stops the io_context and joins the pool; what is queued stays until the runtime goes,
  // so that work posted after the stop (a waiter's completion) finds a live io_context.
  void stop();
  // stop(), then the queued handlers go with the io_context.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }
  std::size_t threads() const { return pool_.size(); }

  // An awaitable, or a callable that makes one (see async::spawn).
  template <class Work>
  auto spawn(Work work) {
    return async::spawn(executor(), std::move(work));
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> pool_;
};

// Runs `work` as a task on `rt` and blocks the calling thread (not one of the pool's) until it
// ends; rethrows what it threw. For tests and for start-up code outside the runtime.
template <class T>
T block_on(Runtime& rt, boost::asio::awaitable<T> work) {
  std::promise<T> promise;
  auto future = promise.get_future();
  auto run = [](boost::asio::awaitable<T> w, std::promise<T>& p) -> boost::asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(w);
        p.set_value();
      } else {
        p.set_value(co_await std::move(w));
      }
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  };
  rt.spawn(run(std::move(work), promise)).detach();
  return future.get();
}

// The same for a callable that makes the coroutine; it lives until the coroutine ends.
template <class F, class = std::enable_if_t<std::is_invocable_v<F&>>>
auto block_on(Runtime& rt, F f) {
  return block_on(rt, f());
}

}  // namespace platform::async
