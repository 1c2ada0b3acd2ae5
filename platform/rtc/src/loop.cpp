/*
 * Starts the loop threads on first use and keeps, for each loop, the figures that placement reads:
 * how many peers it holds, how many were placed since its last measurement, how busy it was, and
 * when each peer arrived. place() reads every loop's load under one mutex, asks choose_loop for an
 * index, and returns a Placement token whose destructor undoes the count. Work from other threads
 * reaches a loop through post(), which queues it under a mutex and wakes the loop's shared context
 * with one idle source per batch. add_context and remove_context go through post when called off
 * the loop thread.
 */
#include "loop.hpp"

#include "context_driver.hpp"
#include "log/guard.hpp"
#include "rtc_log.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::rtc::detail {
namespace {

// Set by each loop thread as it starts, so current() answers null on every other thread.
thread_local Loop* t_current = nullptr;
// Read by place() for each choice; set_peer_share changes it for the placements that follow.
std::atomic<double> g_peer_share{kAssumedPeerShare};

std::size_t loop_count() {
  // hardware_concurrency may report 0 when the count is unknown, and that counts as one core; 16
  // cores give kMaxLoops (8) loops.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores == 0 ? 1 : cores, 1, kMaxLoops);
}

}  // namespace

std::span<Loop* const> Loop::all() {
  // Deliberately never destroyed: the threads run until the process ends.
  static const std::vector<Loop*>* loops = [] {
    auto* made = new std::vector<Loop*>();
    // Each Loop constructor starts and detaches its own thread, so every loop is running once this
    // returns.
    for (std::size_t i = 0, n = loop_count(); i < n; ++i) made->push_back(new Loop());
    return made;
  }();
  return *loops;
}

Loop& Loop::instance() { return *all().front(); }

Loop* Loop::current() { return t_current; }

std::uint64_t Loop::dispatches() { return ContextDriver::dispatches(); }

std::uint64_t Loop::wakes() const { return driver_->wakes(); }

LoopLoad Loop::load() const {
  LoopLoad out;
  out.peers = placed_.load(std::memory_order_relaxed);
  out.fresh = fresh_.load(std::memory_order_relaxed);
  // A loop that has not woken for two windows has had nothing to do.
  const gint64 now = g_get_monotonic_time();
  // Only a measurement from the last two windows counts; an older one leaves busy as LoopLoad
  // gives it by default.
  if (now - measured_at_.load(std::memory_order_relaxed) < 2 * kLoadWindowMicroseconds) {
    out.busy = busy_ppm_.load(std::memory_order_relaxed) / 1e6;
  }
  std::lock_guard lock(placed_at_mutex_);
  // Settled once the oldest peer still on it was placed at least kSettleMicroseconds ago; a loop
  // with no peers is never settled.
  out.settled = !placed_at_.empty() && now - placed_at_.front() >= kSettleMicroseconds;
  return out;
}

void Loop::set_peer_share(double share) { g_peer_share.store(share, std::memory_order_relaxed); }

std::shared_ptr<Loop::Placement> Loop::place() {
  // One placement at a time, so a burst of them from several threads sees each other's.
  static std::mutex placing;
  std::lock_guard lock(placing);
  const auto loops = all();
  std::array<LoopLoad, kMaxLoops> loads{};
  // The fixed array holds kMaxLoops entries, which loop_count never exceeds; only the first
  // loops.size() entries are passed on.
  for (std::size_t i = 0; i < loops.size(); ++i) loads[i] = loops[i]->load();
  Loop& chosen =
      *loops[choose_loop(std::span(loads).first(loops.size()), g_peer_share.load(std::memory_order_relaxed))];
  // Both counts rise before the lock is released, so the next placement sees this one; fresh_ goes
  // back to zero at the loop's next measurement, placed_ only when the token is destroyed.
  chosen.placed_.fetch_add(1, std::memory_order_relaxed);
  chosen.fresh_.fetch_add(1, std::memory_order_relaxed);
  std::list<gint64>::iterator placed_at;
  {
    std::lock_guard placed_lock(chosen.placed_at_mutex_);
    // Appending keeps the list oldest first, which load() reads through front(); the stored
    // iterator stays valid because std::list iterators survive other elements' insertion and
    // erasure.
    placed_at = chosen.placed_at_.insert(chosen.placed_at_.end(), g_get_monotonic_time());
  }
  return std::make_shared<Placement>(chosen, placed_at);
}

// Runs on whichever thread drops the last reference; the list's mutex orders this erase with
// load() and place().
Loop::Placement::~Placement() {
  {
    std::lock_guard lock(loop_.placed_at_mutex_);
    loop_.placed_at_.erase(placed_at_);
  }
  loop_.placed_.fetch_sub(1, std::memory_order_relaxed);
}

Loop::Loop() {
  context_ = new_driven_context();
  // Runs on the loop thread once per window; busy is kept in parts per million so it fits one
  // atomic word, and fresh_ is reset because this measurement now covers the peers placed before
  // it.
  driver_ = new ContextDriver([this](double busy, gint64 now) {
    busy_ppm_.store(static_cast<std::uint32_t>(busy * 1e6), std::memory_order_relaxed);
    fresh_.store(0, std::memory_order_relaxed);
    measured_at_.store(now, std::memory_order_relaxed);
  });
  // The wake-up descriptor is taken before the thread starts; the thread first marks itself
  // current and makes context_ its thread default.
  std::thread thread([this, wakeup = wakeup_fd(context_)] {
    t_current = this;
    g_main_context_push_thread_default(context_);
    driver_->add(context_, wakeup);
    driver_->run();
  });
  thread_ = thread.get_id();
  // Detached: nothing joins a loop's thread, which runs until the process ends.
  thread.detach();
}

GMainContext* Loop::add_context() {
  GMainContext* context = new_driven_context();
  const int wakeup = wakeup_fd(context);
  if (in_loop()) {
    driver_->add(context, wakeup);
  } else {
    // The extra reference keeps the context alive until the posted add has run, even if the caller
    // drops its own reference first.
    g_main_context_ref(context);
    post([this, context, wakeup] {
      driver_->add(context, wakeup);
      g_main_context_unref(context);
    });
  }
  return context;
}

void Loop::remove_context(GMainContext* context) {
  if (in_loop()) {
    driver_->remove(context);
  } else {
    // The removal runs after any work already queued for this loop.
    post([this, context] { driver_->remove(context); });
  }
}

gboolean Loop::run_posted(gpointer self) noexcept {
  auto* loop = static_cast<Loop*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(loop->posted_mutex_);
    // Swapping the whole queue out lets the batch run without the lock, so posted work may call
    // post() again; such work goes into the new queue and gets an idle source of its own.
    batch.swap(loop->posted_);
  }
  for (auto& fn : batch) platform::log::guard(rtc_log(), "work posted to a loop", fn);
  return G_SOURCE_REMOVE;
}

void Loop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(fn));
    if (posted_.size() > 1) return;  // a wake-up is on its way already
  }
  // Only the post that finds the queue empty attaches an idle source; run_posted returns
  // G_SOURCE_REMOVE, so the next such post attaches another. Once the source is attached the
  // context holds a reference to it, so ours is dropped at once.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

}  // namespace platform::rtc::detail
