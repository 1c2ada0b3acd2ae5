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

template <class T = std::monostate>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex() { core_->shutdown(); }

  boost::asio::awaitable<MutexGuard<T>> lock() {
    if (!core_->try_acquire(detail::LockCore::Exclusive)) co_await detail::acquire(core_, detail::LockCore::Exclusive);
    co_return MutexGuard<T>(core_, &value_);
  }

  MutexGuard<T> try_lock() {
    return core_->try_acquire(detail::LockCore::Exclusive) ? MutexGuard<T>(core_, &value_) : MutexGuard<T>();
  }

  // How many tasks wait for the lock now.
  std::size_t waiting() const { return core_->waiting(); }

 private:
  std::shared_ptr<detail::LockCore> core_ = std::make_shared<detail::LockCore>();
  T value_;
};

}  // namespace platform::async
