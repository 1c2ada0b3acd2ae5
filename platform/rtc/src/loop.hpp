#pragma once
// The stack's event-loop threads: each libnice agent, DTLS object and SCTP association
// lives on one of them for its whole life. By default there is one loop per core, up to
// kMaxLoops; a new peer connection goes where choose_loop (placement.hpp) says. The loops
// start on first use and are never stopped (no destructor can end up joining its own
// thread).
//
// Each thread drives several GMainContexts with a ContextDriver (context_driver.hpp): its
// shared one (posted work, timers, SCTP) and one per ICE agent.

#include "placement.hpp"

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace platform::rtc::detail {

class ContextDriver;

inline constexpr std::size_t kMaxLoops = 8;

class Loop {
 public:
  // The first loop.
  static Loop& instance();
  // Every loop, started together on first use.
  static std::span<Loop* const> all();
  // The loop whose thread this is, or null.
  static Loop* current();
  // How many context dispatches this thread has begun: the same number throughout one.
  static std::uint64_t dispatches();
  // The loop choose_loop picks for a new peer connection, counted one more until the
  // returned token is dropped (from any thread).
  class Placement;
  static std::shared_ptr<Placement> place();
  // The assumed cost of one peer (kAssumedPeerShare); at kLoopHeadroom each loop takes one
  // peer before the next loop is used, as tests that need peers on every loop want.
  static void set_peer_share(double share);

  GMainContext* context() const { return context_; }
  bool in_loop() const { return std::this_thread::get_id() == thread_.load(std::memory_order_relaxed); }
  std::size_t placed() const { return placed_.load(std::memory_order_relaxed); }
  // Its load now (any thread; the figures are a moment's and may lag by a window).
  LoopLoad load() const;
  // How many times its thread has returned from waiting.
  std::uint64_t wakes() const;
  // Runs `fn` on the loop thread, later (never inside the caller).
  void post(std::function<void()> fn);

  // A context of its own, driven by the loop thread from now on (the caller gets a
  // reference of its own). remove_context() stops driving it once the current dispatch is
  // over; work still attached to it then never runs. Both may be called from any thread.
  GMainContext* add_context();
  void remove_context(GMainContext* context);

 private:
  Loop();
  static gboolean run_posted(gpointer self) noexcept;

  GMainContext* context_;
  ContextDriver* driver_;
  std::atomic<std::thread::id> thread_;
  std::atomic<std::size_t> placed_{0};
  std::atomic<std::size_t> fresh_{0};
  // Written by the loop thread alone, at most once a window, when it wakes anyway: a loop
  // with nothing to do is not woken to be measured.
  std::atomic<std::uint32_t> busy_ppm_{0};
  std::atomic<gint64> measured_at_{0};  // monotonic microseconds
  // When each peer on it was placed (monotonic microseconds), oldest first: placements come
  // one at a time, so each goes at the end.
  mutable std::mutex placed_at_mutex_;
  std::list<gint64> placed_at_;
  // Posted work waits in a queue of our own: its mutex orders the hand-over for every
  // tool that checks threads (GLib's own locks are invisible to them).
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
};

class Loop::Placement {
 public:
  Placement(Loop& loop, std::list<gint64>::iterator placed_at) : loop_(loop), placed_at_(placed_at) {}
  ~Placement();
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  Loop& loop() const { return loop_; }

 private:
  Loop& loop_;
  std::list<gint64>::iterator placed_at_;  // in loop_.placed_at_
};

}  // namespace platform::rtc::detail
