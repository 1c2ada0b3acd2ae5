#pragma once
// The stack's event-loop threads: each libnice agent, DTLS object and SCTP association
// lives on one of them for its whole life. By default there is one loop per core, up to
// kMaxLoops. A new peer connection goes to the busiest loop that still has room for one
// more (choose_loop), so a few peers share one thread that sleeps and wakes once for
// several of them, and further loops take peers only as load grows. The loops start on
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

// What placement knows of one loop.
struct LoopLoad {
  std::size_t peers = 0;  // peer connections on it now
  std::size_t fresh = 0;  // of which placed since `busy` was measured
  double busy = 0;        // share of its thread's time spent working over the last window
};

// A loop counts as at most this busy when it takes a peer: room left for bursts and for
// the handshakes of peers still arriving, and for peers that cost more than assumed: at
// half a core the bench's 500 testers left the busiest loop 62 % busy.
inline constexpr double kLoopHeadroom = 0.25;
// What one peer is assumed to cost before its own load shows (a tester at 64 messages a
// second took about this share of a core in the bench), so peers placed in a burst, or
// connected but not yet sending, are not all piled on one loop.
inline constexpr double kAssumedPeerShare = 0.004;

// The loop's load as placement reckons it: what was measured plus what the peers placed
// since may add, and never less than the assumed share of each of its peers.
double reckoned_load(const LoopLoad& load, double peer_share = kAssumedPeerShare);
// The index of the loop a new peer goes to: the busiest of those with peers and room for
// one more; without one, the first loop without peers; without one, the least loaded.
// `loads` is not empty; ties go to the lower index.
std::size_t choose_loop(std::span<const LoopLoad> loads, double peer_share = kAssumedPeerShare);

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
  std::uint64_t wakes() const { return wakes_.load(std::memory_order_relaxed); }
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
  std::atomic<std::size_t> fresh_{0};
  // Written by the loop thread alone, at most once a window, when it wakes anyway: a loop
  // with nothing to do is not woken to be measured.
  std::atomic<std::uint32_t> busy_ppm_{0};
  std::atomic<gint64> measured_at_{0};  // monotonic microseconds
  std::atomic<std::uint64_t> wakes_{0};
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
