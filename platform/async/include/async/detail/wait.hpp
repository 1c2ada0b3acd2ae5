#pragma once
// Suspended waits shared by the lock, the mutex and the one-shot channel: a queue of
// type-erased handlers, each completed by a post (never inside the caller), each removable
// by Asio per-operation cancellation.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace platform::async::detail {

namespace asio = boost::asio;
using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

struct Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

struct Waiter {
  // Boost 1.81's any_completion_handler move assignment recurses without end: only ever
  // move-construct handlers.
  Waiter(WaitHandler h, asio::any_io_executor w, int m) : handler(std::move(h)), work(std::move(w)), mode(m) {}

  WaitHandler handler;
  asio::any_io_executor work;  // keeps the waiter's executor from running out of work
  int mode = 0;
  bool queued = false;  // the fields below are guarded by the owner's mutex
  std::list<WaiterPtr>::iterator pos;
};

class WaitOwner {
 public:
  virtual ~WaitOwner() = default;
  // From a cancellation handler: a waiter still queued leaves the queue and completes with
  // operation_aborted; one already granted or woken is left alone.
  virtual void cancel(const WaiterPtr& waiter) = 0;
};

WaiterPtr make_waiter(const asio::any_io_executor& ex, WaitHandler handler, int mode = 0);
// Registers the cancellation handler; call with the owner's mutex held, before queueing.
void watch_cancellation(const WaiterPtr& waiter, std::weak_ptr<WaitOwner> owner);
// Posts the completion to the waiter's executor.
void complete(const WaiterPtr& waiter, boost::system::error_code ec = {});

// A FIFO queue of exclusive and shared holders with hand-over: a release grants the lock to
// the waiters at the front (a run of readers, or one writer) before anyone else can take it,
// and a newcomer never passes a waiter.
class LockCore final : public WaitOwner, public std::enable_shared_from_this<LockCore> {
 public:
  enum Mode : int { Shared = 0, Exclusive = 1 };

  bool try_acquire(Mode mode);
  void release(Mode mode);
  void async_acquire(Mode mode, const asio::any_io_executor& ex, WaitHandler handler);
  void cancel(const WaiterPtr& waiter) override;
  std::size_t waiting();
  // Drops the waits still queued (their coroutines can never go on); the lock is going away.
  void shutdown();
  ~LockCore() override;

 private:
  bool free_for(Mode mode) const;
  void take(Mode mode);
  // With mutex_ held: hands the lock to the front waiters it can serve now.
  std::list<WaiterPtr> grant_locked();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::list<WaiterPtr> queue_;
};

// Waiters for a change of some state guarded by mutex(); used by the one-shot channel.
class WaitList final : public WaitOwner, public std::enable_shared_from_this<WaitList> {
 public:
  std::mutex& mutex() { return mutex_; }
  // Completes at once when `ready()` (evaluated under mutex()) holds, else at the next notify.
  void async_wait(const asio::any_io_executor& ex, WaitHandler handler, const std::function<bool()>& ready);
  // Wakes every waiter. Call without holding mutex().
  void notify_all();
  void cancel(const WaiterPtr& waiter) override;
  ~WaitList() override;

 private:
  std::mutex mutex_;
  std::list<WaiterPtr> waiters_;
};

// Awaits `core` in `mode`. A grant that arrives after the wait was cancelled is handed back
// at once, so a cancelled waiter never ends up holding the lock.
inline asio::awaitable<void> acquire(std::shared_ptr<LockCore> core, LockCore::Mode mode) {
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary: g++ 12 destroys a lambda (or any aggregate) temporary twice when
  // it sits in a full-expression with co_await.
  auto start = [core, mode, ex](auto handler) { core->async_acquire(mode, ex, WaitHandler(std::move(handler))); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(std::move(start),
                                                                                                 asio::use_awaitable);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    core->release(mode);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace platform::async::detail
