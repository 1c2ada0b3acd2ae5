#pragma once
// The stack's event-loop threads: each libnice agent, DTLS object and SCTP association
// lives on one of them for its whole life. By default there is one loop per core, up to
// kMaxLoops; a new peer connection goes to the loop with the fewest. The loops start on
// first use and are never stopped (no destructor can end up joining its own thread).
//
// Each thread drives several GMainContexts over one epoll set: its shared one (posted
// work, timers, SCTP) and one per ICE agent. A datagram for one peer then wakes only that
// peer's context, instead of every source and socket of every peer being prepared, polled
// and checked for it as one context would.

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace platform::rtc::detail {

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
  // The loop with the fewest peer connections placed on it, counted one more until the
  // returned token is dropped (from any thread).
  class Placement;
  static std::shared_ptr<Placement> place();

  GMainContext* context() const { return context_; }
  bool in_loop() const { return std::this_thread::get_id() == thread_.load(std::memory_order_relaxed); }
  std::size_t placed() const { return placed_.load(std::memory_order_relaxed); }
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

  class Driver;
  GMainContext* context_;
  Driver* driver_;
  std::atomic<std::thread::id> thread_;
  std::atomic<std::size_t> placed_{0};
  // Posted work waits in a queue of our own: its mutex orders the hand-over for every
  // tool that checks threads (GLib's own locks are invisible to them).
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
};

class Loop::Placement {
 public:
  explicit Placement(Loop& loop) : loop_(loop) {}
  ~Placement() { loop_.placed_.fetch_sub(1, std::memory_order_relaxed); }
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  Loop& loop() const { return loop_; }

 private:
  Loop& loop_;
};

// A one-shot or repeating GLib timeout on the loop it is started on (the first loop when
// started elsewhere); destroying it removes the source.
class Timer {
 public:
  Timer() = default;
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // `fn` answers true to run again after the same interval.
  void start(unsigned milliseconds, std::function<bool()> fn);
  void cancel();
  bool active() const { return source_ != nullptr; }

 private:
  static gboolean fire(gpointer self) noexcept;
  GSource* source_ = nullptr;
  std::function<bool()> fn_;
};

}  // namespace platform::rtc::detail
