#pragma once
// An async read-write lock around a value. Waiters are served in arrival order: a waiting
// writer is not overtaken by readers that come after it. A wait can be cancelled (Asio
// per-operation cancellation, e.g. `lock.write() || timer`): the waiter leaves the queue and
// the lock goes on to the next one. Safe on a multi-threaded io_context.
//
//   RwLock<Map> table;
//   auto guard = co_await table.write();   // exclusive; guard->insert(...)
//   auto view = co_await table.read();     // shared; view->size()
//
// The lock must outlive its guards.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "async/detail/wait.hpp"

namespace platform::async {

template <class T, detail::LockCore::Mode M>
class BasicGuard {
 public:
  using Value = std::conditional_t<M == detail::LockCore::Exclusive, T, const T>;

  BasicGuard() = default;
  BasicGuard(std::shared_ptr<detail::LockCore> core, Value* value) : core_(std::move(core)), value_(value) {}
  BasicGuard(BasicGuard&& other) noexcept
      : core_(std::exchange(other.core_, nullptr)), value_(std::exchange(other.value_, nullptr)) {}
  BasicGuard& operator=(BasicGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = std::exchange(other.core_, nullptr);
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  ~BasicGuard() { unlock(); }

  // Releases early; the guard is empty afterwards.
  void unlock() {
    if (core_) std::exchange(core_, nullptr)->release(M);
    value_ = nullptr;
  }
  bool owns_lock() const { return core_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }

  Value& operator*() const { return *value_; }
  Value* operator->() const { return value_; }

 private:
  std::shared_ptr<detail::LockCore> core_;
  Value* value_ = nullptr;
};

template <class T>
using ReadGuard = BasicGuard<T, detail::LockCore::Shared>;
template <class T>
using WriteGuard = BasicGuard<T, detail::LockCore::Exclusive>;

template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  ~RwLock() { core_->shutdown(); }

  boost::asio::awaitable<ReadGuard<T>> read() {
    if (!core_->try_acquire(detail::LockCore::Shared)) co_await detail::acquire(core_, detail::LockCore::Shared);
    co_return ReadGuard<T>(core_, &value_);
  }

  boost::asio::awaitable<WriteGuard<T>> write() {
    if (!core_->try_acquire(detail::LockCore::Exclusive)) co_await detail::acquire(core_, detail::LockCore::Exclusive);
    co_return WriteGuard<T>(core_, &value_);
  }

  // Without waiting; an empty guard when the lock is taken or someone waits for it.
  ReadGuard<T> try_read() {
    return core_->try_acquire(detail::LockCore::Shared) ? ReadGuard<T>(core_, &value_) : ReadGuard<T>();
  }
  WriteGuard<T> try_write() {
    return core_->try_acquire(detail::LockCore::Exclusive) ? WriteGuard<T>(core_, &value_) : WriteGuard<T>();
  }

  // How many tasks wait for the lock now.
  std::size_t waiting() const { return core_->waiting(); }

 private:
  std::shared_ptr<detail::LockCore> core_ = std::make_shared<detail::LockCore>();
  T value_;
};

}  // namespace platform::async
