/*
 * Queues coroutines waiting on a readers-writer lock (LockCore) or a simple wait list (WaitList).
 * Each waiter holds its completion handler and an executor that tracks outstanding work, and it is
 * finished by posting that handler, never by calling it inline. Queue changes happen under the
 * owner's mutex, and completions are posted only after the mutex is released. A cancellation slot
 * handler takes a waiter out of its queue and completes it with operation_aborted.
 */
#include "async/detail/wait.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>

namespace platform::async::detail {

namespace {

// Both references are weak, so a cancellation that arrives after the owner or the waiter is gone
// does nothing.
struct CancelHandler {
  std::weak_ptr<WaitOwner> owner;
  std::weak_ptr<Waiter> waiter;  // weak: the signal that holds this lives in the waiting coroutine

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    auto o = owner.lock();
    auto w = waiter.lock();
    if (o && w) o->cancel(w);
  }
};

void complete_all(std::list<WaiterPtr>& waiters, boost::system::error_code ec = {}) {
  for (auto& w : waiters) complete(w, ec);
}

}  // namespace

WaiterPtr make_waiter(const asio::any_io_executor& ex, WaitHandler handler, int mode) {
  // Tracked work keeps the executor's context from running out of work while the waiter is still
  // pending.
  return std::make_shared<Waiter>(std::move(handler), asio::prefer(ex, asio::execution::outstanding_work.tracked),
                                  mode);
}

void watch_cancellation(const WaiterPtr& waiter, std::weak_ptr<WaitOwner> owner) {
  auto slot = waiter->handler.get_cancellation_slot();
  // A handler with no connected slot cannot be cancelled, so it stays queued until it is granted
  // or dropped.
  if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{std::move(owner), waiter});
}

void complete(const WaiterPtr& waiter, boost::system::error_code ec) {
  WaitHandler handler = std::move(waiter->handler);
  asio::any_io_executor work = std::move(waiter->work);
  // Posting runs the handler after the caller has returned and outside any mutex, even when the
  // grant is immediate.
  asio::post(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

// --- LockCore ---

bool LockCore::free_for(Mode mode) const { return mode == Exclusive ? !writer_ && readers_ == 0 : !writer_; }

void LockCore::take(Mode mode) {
  if (mode == Exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

bool LockCore::try_acquire(Mode mode) {
  std::lock_guard lock(mutex_);
  // Failing whenever anyone is queued keeps newcomers from overtaking waiters; for example, a
  // reader fails while a writer waits behind current readers.
  if (!queue_.empty() || !free_for(mode)) return false;
  take(mode);
  return true;
}

void LockCore::release(Mode mode) {
  std::list<WaiterPtr> granted;
  {
    std::lock_guard lock(mutex_);
    if (mode == Exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    granted = grant_locked();
  }
  complete_all(granted);
}

// Grants the run at the front of the queue. With queue [R, R, W, R] after a writer leaves, both R
// are granted, W does not fit because readers_ is 2, and the last R stays behind W.
std::list<WaiterPtr> LockCore::grant_locked() {
  std::list<WaiterPtr> granted;
  while (!queue_.empty()) {
    auto& front = queue_.front();
    Mode mode = Mode(front->mode);
    if (!free_for(mode)) break;
    take(mode);
    // Once this is cleared, a cancel that arrives later returns early and the grant stands.
    front->queued = false;
    granted.splice(granted.end(), queue_, queue_.begin());
    if (mode == Exclusive) break;
  }
  return granted;
}

void LockCore::async_acquire(Mode mode, const asio::any_io_executor& ex, WaitHandler handler) {
  WaiterPtr w = make_waiter(ex, std::move(handler), mode);
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && free_for(mode)) {
      take(mode);
    } else {
      watch_cancellation(w, weak_from_this());
      w->pos = queue_.insert(queue_.end(), w);
      w->queued = true;
      return;
    }
  }
  complete(w);
}

void LockCore::cancel(const WaiterPtr& waiter) {
  std::list<WaiterPtr> granted;
  {
    std::lock_guard lock(mutex_);
    // If the waiter was already granted or completed, cancelling it changes nothing.
    if (!waiter->queued) return;
    waiter->queued = false;
    queue_.erase(waiter->pos);
    // A writer that left the front may have been holding back the readers behind it.
    granted = grant_locked();
  }
  complete(waiter, asio::error::operation_aborted);
  complete_all(granted);
}

std::size_t LockCore::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// Queued waiters are dropped without their handlers ever being invoked.
void LockCore::shutdown() {
  std::list<WaiterPtr> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(queue_);
    for (auto& w : pending) w->queued = false;
  }
  pending.clear();
}

LockCore::~LockCore() { shutdown(); }

// --- WaitList ---

void WaitList::async_wait(const asio::any_io_executor& ex, WaitHandler handler, const std::function<bool()>& ready) {
  WaiterPtr w = make_waiter(ex, std::move(handler));
  {
    std::lock_guard lock(mutex_);
    // The check and the insertion share the mutex with notify_all. A state change followed by
    // notify_all is therefore either seen here or finds this waiter queued.
    if (!ready()) {
      watch_cancellation(w, weak_from_this());
      w->pos = waiters_.insert(waiters_.end(), w);
      w->queued = true;
      return;
    }
  }
  complete(w);
}

void WaitList::notify_all() {
  std::list<WaiterPtr> woken;
  {
    std::lock_guard lock(mutex_);
    // Clearing the flag makes a later cancel of a woken waiter a no-op.
    for (auto& w : waiters_) w->queued = false;
    woken.swap(waiters_);
  }
  complete_all(woken);
}

void WaitList::cancel(const WaiterPtr& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!waiter->queued) return;
    waiter->queued = false;
    waiters_.erase(waiter->pos);
  }
  complete(waiter, asio::error::operation_aborted);
}

WaitList::~WaitList() {
  std::list<WaiterPtr> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(waiters_);
    for (auto& w : pending) w->queued = false;
  }
  pending.clear();
}

}  // namespace platform::async::detail
