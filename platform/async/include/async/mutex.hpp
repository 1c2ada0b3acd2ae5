#pragma once
// An async mutex around a value, granted in arrival order; waits are cancellable like the
// read-write lock's. Mutex<> guards nothing but the critical section itself.
//
//   Mutex<std::optional<Server>> state;
//   auto guard = co_await state.lock();    // *guard is the value
//
// The mutex must outlive its guards.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>
#include <variant>

#include "async/rwlock.hpp"

namespace platform::async {

template <class T>
using MutexGuard = BasicGuard<T, detail::LockCore::Exclusive>;

// The read-write lock's exclusive side, on its own.
template <class T = std::monostate>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : lock_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<MutexGuard<T>> lock() { return lock_.write(); }
  MutexGuard<T> try_lock() { return lock_.try_write(); }
  // How many tasks wait for the mutex now.
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  RwLock<T> lock_;
};

}  // namespace platform::async
