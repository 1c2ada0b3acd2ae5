#pragma once
// Drives several GMainContexts from one thread over one epoll set, the way
// g_main_context_iteration() drives one (prepare, query, wait, check, dispatch): a
// datagram for one peer then wakes only that peer's context, instead of every source and
// socket of every peer being prepared, polled and checked for it as one context would.
// It measures the share of its thread's time spent working, when it wakes anyway.

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace platform::rtc::detail {

// How often the driver measures its thread's busy share (only when it wakes anyway).
inline constexpr gint64 kLoadWindowMicroseconds = 500'000;

// A context for the driver: polled from outside GLib, so that any source attached to it,
// from any thread or from another context's dispatch, wakes the driving thread.
GMainContext* new_driven_context();
// The one descriptor a context polls while it has no source yet: its own wake-up.
int wakeup_fd(GMainContext* fresh);

// Only the driving thread touches it, wakes() aside.
class ContextDriver {
 public:
  // `on_window` runs on the driving thread once a window at most: the share of the
  // window since the last one that the thread spent running, and the time (monotonic
  // microseconds). A window it slept through whole counts as a long, quiet one.
  explicit ContextDriver(std::function<void(double busy, gint64 now)> on_window);
  ContextDriver(const ContextDriver&) = delete;
  ContextDriver& operator=(const ContextDriver&) = delete;

  // Drives `context` from now on (holding a reference); `wakeup` is its wake-up descriptor.
  void add(GMainContext* context, int wakeup);
  // Stops driving it once the current dispatch is over; work still attached to it then
  // never runs.
  void remove(GMainContext* context);
  [[noreturn]] void run();

  // How many times the thread has returned from waiting (any thread).
  std::uint64_t wakes() const { return wakes_.load(std::memory_order_relaxed); }
  // How many context dispatches this thread has begun: the same number throughout one.
  static std::uint64_t dispatches();

 private:
  struct Watched {
    GMainContext* context = nullptr;
    int wakeup_fd = -1;
    std::vector<GPollFD> fds;  // room; the first n_fds are the last query's
    int n_fds = 0;
    std::vector<std::pair<int, gushort>> registered;  // distinct fds and their events, by fd
    gint priority = G_MAXINT;
    gint64 deadline = G_MAXINT64;  // monotonic microseconds
    bool due = false;
    bool removed = false;
    bool narrowed = false;  // a registration it shares asks for more than it and the rest want
  };
  // One epoll registration per descriptor, shared by every context polling it.
  struct Registration {
    std::vector<std::pair<Watched*, gushort>> users;
    gushort events = 0;
  };

  void measure(gint64 now);
  Registration* registration(int fd);
  void mark(int fd, gushort revents, std::vector<Watched*>& due);
  void iterate(Watched& w);
  void prepare(Watched& w, bool woken);
  void query(Watched& w, gint priority, gint* timeout);
  bool polls(const Watched& w, int fd) const;
  void sync(Watched& w, bool woken);
  void join(int fd, Watched* w, gushort events, bool rearm);
  void leave(int fd, Watched* w, bool open);
  void control(int fd, gushort events, bool fresh);
  void set_deadline(Watched& w, gint64 deadline, gint64 now);
  void reap();

  std::function<void(double, gint64)> on_window_;
  int epoll_;
  std::atomic<std::uint64_t> wakes_{0};
  gint64 window_start_ = 0;
  gint64 window_cpu_ = 0;
  std::vector<std::unique_ptr<Watched>> watched_;
  std::vector<Registration> registrations_;
  std::set<std::pair<gint64, Watched*>> timers_;  // contexts waiting for a time, soonest first
  std::map<int, gushort> broken_;                 // descriptors epoll refused, with what poll() would say
  std::vector<std::pair<int, gushort>> wanted_;
  bool reap_ = false;
};

}  // namespace platform::rtc::detail
