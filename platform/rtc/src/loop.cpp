#include "loop.hpp"

#include "libnice_log.hpp"
#include "log/guard.hpp"
#include "rtc_log.hpp"

#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform::rtc::detail {
namespace {

thread_local Loop* t_current = nullptr;
thread_local std::uint64_t t_dispatches = 0;

// How often a loop measures its own busy share (only when it wakes anyway).
constexpr gint64 kLoadWindowMicroseconds = 500'000;
std::atomic<double> g_peer_share{kAssumedPeerShare};

gint64 thread_cpu_microseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return gint64(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

std::size_t loop_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores == 0 ? 1 : cores, 1, kMaxLoops);
}

// Every context is polled from outside GLib, so any source attached to it, from any
// thread or from another context's dispatch, has to wake the loop.
GMainContext* new_context() { return g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING); }

// The one descriptor a context polls while it has no source yet is its own wake-up.
int wakeup_fd(GMainContext* fresh) {
  GPollFD fd{-1, 0, 0};
  gint priority = G_MAXINT;
  gint timeout = -1;
  g_main_context_acquire(fresh);
  g_main_context_prepare(fresh, &priority);
  const gint n = g_main_context_query(fresh, priority, &timeout, &fd, 1);
  g_main_context_release(fresh);
  return n == 1 ? fd.fd : -1;
}

}  // namespace

// Drives GMainContexts the way g_main_context_iteration() would (prepare, query, wait,
// check, dispatch), all from one epoll set. Only the loop thread touches it.
class Loop::Driver {
 public:
  explicit Driver(Loop& owner) : owner_(owner), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) rtc_log().error("epoll_create1 failed: {}", std::strerror(errno));
  }

  void add(GMainContext* context, int wakeup) {
    auto watched = std::make_unique<Watched>();
    watched->context = g_main_context_ref(context);
    watched->wakeup_fd = wakeup;
    g_main_context_acquire(context);  // kept for good: only this thread ever iterates it
    Watched& w = *watched;
    watched_.push_back(std::move(watched));
    prepare(w, false);
  }

  void remove(GMainContext* context) {
    for (auto& w : watched_) {
      if (w->context == context) w->removed = true;
    }
    reap_ = true;
  }

  [[noreturn]] void run() {
    std::array<epoll_event, 256> events{};
    std::vector<Watched*> due;
    window_start_ = g_get_monotonic_time();
    window_cpu_ = thread_cpu_microseconds();
    for (;;) {
      gint64 now = g_get_monotonic_time();
      gint64 next = broken_.empty() ? G_MAXINT64 : now;
      if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
      int timeout = -1;
      if (next != G_MAXINT64) {
        timeout = next <= now ? 0 : static_cast<int>(std::min<gint64>((next - now + 999) / 1000, G_MAXINT));
      }
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        rtc_log().error("epoll_wait failed: {}", std::strerror(errno));
        g_usleep(1000);
      }
      owner_.wakes_.store(owner_.wakes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      due.clear();
      for (int i = 0; i < n; ++i) {
        const epoll_event& e = events[static_cast<std::size_t>(i)];
        mark(e.data.fd, to_glib(e.events), due);
      }
      for (auto& [fd, revents] : broken_) mark(fd, revents, due);
      now = g_get_monotonic_time();
      if (now - window_start_ >= kLoadWindowMicroseconds) measure(now);
      for (auto it = timers_.begin(); it != timers_.end() && it->first <= now; ++it) {
        if (!it->second->due) {
          it->second->due = true;
          due.push_back(it->second);
        }
      }
      // A dispatch may add contexts or remove them (marked, reaped below).
      for (Watched* w : due) {
        if (!w->removed) iterate(*w);
      }
      if (reap_) reap();
    }
  }

 private:
  // The share of the window since the last measurement this thread spent running; a
  // window it slept through whole counts as a long, quiet one.
  void measure(gint64 now) {
    const gint64 cpu = thread_cpu_microseconds();
    const double share = std::clamp(double(cpu - window_cpu_) / double(now - window_start_), 0.0, 1.0);
    owner_.busy_ppm_.store(static_cast<std::uint32_t>(share * 1e6), std::memory_order_relaxed);
    owner_.fresh_.store(0, std::memory_order_relaxed);
    owner_.measured_at_.store(now, std::memory_order_relaxed);
    window_start_ = now;
    window_cpu_ = cpu;
  }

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

  static gushort to_glib(std::uint32_t e) {
    gushort out = 0;
    if (e & EPOLLIN) out |= G_IO_IN;
    if (e & EPOLLOUT) out |= G_IO_OUT;
    if (e & EPOLLPRI) out |= G_IO_PRI;
    if (e & EPOLLERR) out |= G_IO_ERR;
    if (e & EPOLLHUP) out |= G_IO_HUP;
    return out;
  }
  static std::uint32_t to_epoll(gushort g) {
    std::uint32_t out = 0;
    if (g & G_IO_IN) out |= EPOLLIN;
    if (g & G_IO_OUT) out |= EPOLLOUT;
    if (g & G_IO_PRI) out |= EPOLLPRI;
    return out;
  }

  // Descriptors are small numbers: the registrations are a table indexed by them.
  Registration* registration(int fd) {
    return fd >= 0 && static_cast<std::size_t>(fd) < registrations_.size()
               ? &registrations_[static_cast<std::size_t>(fd)]
               : nullptr;
  }

  void mark(int fd, gushort revents, std::vector<Watched*>& due) {
    Registration* r = registration(fd);
    if (!r) return;
    if (r->users.empty()) {
      // Left while still open (a closed one would not be reported): still ours to drop.
      epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      r->events = 0;
      return;
    }
    for (auto& [w, events] : r->users) {
      for (int i = 0; i < w->n_fds; ++i) {
        GPollFD& p = w->fds[static_cast<std::size_t>(i)];
        if (p.fd == fd) p.revents |= revents & (p.events | G_IO_ERR | G_IO_HUP | G_IO_NVAL);
      }
      if (!w->due) {
        w->due = true;
        due.push_back(w);
      }
    }
  }

  void iterate(Watched& w) {
    w.due = false;
    const gint n = w.n_fds;
    if (g_main_context_check(w.context, w.priority, w.fds.data(), n)) {
      ++t_dispatches;
      g_main_context_dispatch(w.context);
    }
    if (w.removed) return;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      if (w.fds[static_cast<std::size_t>(i)].fd == w.wakeup_fd && w.fds[static_cast<std::size_t>(i)].revents)
        woken = true;
    }
    prepare(w, woken);
  }

  void prepare(Watched& w, bool woken) {
    gint priority = G_MAXINT;
    const bool ready = g_main_context_prepare(w.context, &priority);
    gint timeout = -1;
    query(w, priority, &timeout);
    w.priority = priority;
    if (ready) timeout = 0;
    const gint64 now = g_get_monotonic_time();
    set_deadline(w, timeout < 0 ? G_MAXINT64 : now + gint64(timeout) * 1000, now);
    sync(w, woken);
  }

  // The context's descriptors polled at `priority` or more urgently, into w.fds.
  void query(Watched& w, gint priority, gint* timeout) {
    for (;;) {
      if (w.fds.empty()) w.fds.resize(4);
      gint n = g_main_context_query(w.context, priority, timeout, w.fds.data(), static_cast<gint>(w.fds.size()));
      if (n <= static_cast<gint>(w.fds.size())) {
        w.n_fds = n;
        break;
      }
      w.fds.resize(static_cast<std::size_t>(n));
    }
    for (int i = 0; i < w.n_fds; ++i) w.fds[static_cast<std::size_t>(i)].revents = 0;
  }

  bool polls(const Watched& w, int fd) const {
    for (int i = 0; i < w.n_fds; ++i) {
      if (w.fds[static_cast<std::size_t>(i)].fd == fd) return true;
    }
    return false;
  }

  // Brings the epoll set in line with the context's descriptors. A context that was woken
  // may have dropped a socket and opened another under the same number between two
  // queries, which the lists cannot show: its descriptors are then registered afresh.
  void sync(Watched& w, bool woken) {
    wanted_.clear();
    for (int i = 0; i < w.n_fds; ++i) {
      const GPollFD& p = w.fds[static_cast<std::size_t>(i)];
      auto it = std::find_if(wanted_.begin(), wanted_.end(), [&](const auto& e) { return e.first == p.fd; });
      if (it == wanted_.end()) {
        wanted_.emplace_back(p.fd, p.events);
      } else {
        it->second |= p.events;
      }
    }
    std::sort(wanted_.begin(), wanted_.end());
    const bool rearm = woken && w.n_fds > 1;
    if (wanted_ == w.registered && !rearm && !w.narrowed) return;
    w.narrowed = false;
    for (const auto& [fd, events] : w.registered) {
      if (!std::binary_search(wanted_.begin(), wanted_.end(), std::pair<int, gushort>(fd, events),
                              [](const auto& a, const auto& b) { return a.first < b.first; })) {
        leave(fd, &w, false);
      }
    }
    for (const auto& [fd, events] : wanted_) join(fd, &w, events, rearm && fd != w.wakeup_fd);
    w.registered.swap(wanted_);
  }

  void join(int fd, Watched* w, gushort events, bool rearm) {
    if (fd < 0) return;
    if (static_cast<std::size_t>(fd) >= registrations_.size()) registrations_.resize(static_cast<std::size_t>(fd) + 1);
    Registration& r = registrations_[static_cast<std::size_t>(fd)];
    const bool fresh = r.users.empty();
    auto user = std::find_if(r.users.begin(), r.users.end(), [&](const auto& u) { return u.first == w; });
    const bool joining = user == r.users.end();
    if (joining) {
      r.users.emplace_back(w, events);
    } else {
      user->second = events;
    }
    gushort all = 0;
    for (const auto& u : r.users) all |= u.second;
    // The users already there may list a descriptor closed in this turn whose number the
    // joiner's new one has taken (an ICE agent's socket closed, then a new context's wake-up
    // made in the same turn): the kernel dropped that registration with the old one, so a
    // joiner is always handed to it (a shared descriptor only gets a redundant MOD).
    if (!fresh && !joining && all == r.events && !rearm) return;
    r.events = all;
    control(fd, all, fresh);
  }

  // A descriptor a context no longer polls may have been closed by now (a source is
  // removed before its descriptor is closed, both inside some dispatch of this turn), and
  // its number taken by any thread: only one the context still polls (`open`) is handed to
  // the kernel. A closed one leaves the epoll set by itself; one left open is dropped
  // when it next reports (mark), one still shared is narrowed by the next user's sync.
  void leave(int fd, Watched* w, bool open) {
    Registration* found = registration(fd);
    if (!found || found->users.empty()) return;
    Registration& r = *found;
    std::erase_if(r.users, [&](const auto& u) { return u.first == w; });
    if (r.users.empty()) {
      broken_.erase(fd);
      if (open) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        r.events = 0;
      }
      return;
    }
    gushort all = 0;
    for (const auto& u : r.users) all |= u.second;
    if (all == r.events) return;
    if (open) {
      r.events = all;
      control(fd, all, false);
      return;
    }
    for (auto& u : r.users) u.first->narrowed = true;
  }

  void control(int fd, gushort events, bool fresh) {
    epoll_event e{};
    e.events = to_epoll(events);
    e.data.fd = fd;
    int rc = epoll_ctl(epoll_, fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e);
    if (rc != 0 && errno == (fresh ? EEXIST : ENOENT))
      rc = epoll_ctl(epoll_, fresh ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e);
    if (rc == 0) {
      broken_.erase(fd);
      return;
    }
    // What poll() would answer for a descriptor epoll refuses: a closed one is invalid, a
    // regular file always ready.
    broken_[fd] = errno == EPERM ? gushort(events & (G_IO_IN | G_IO_OUT)) : gushort(G_IO_NVAL);
  }

  // Timeouts come relative to now, so the same timer gives a new deadline at each
  // iteration: one a little later than the one held is not worth re-sorting for, the
  // context is merely looked at that much early.
  void set_deadline(Watched& w, gint64 deadline, gint64 now) {
    constexpr gint64 kSlack = 20'000;
    if (deadline == w.deadline) return;
    if (w.deadline > now && deadline > w.deadline && deadline - w.deadline < kSlack) return;
    if (w.deadline != G_MAXINT64) timers_.erase({w.deadline, &w});
    w.deadline = deadline;
    if (deadline != G_MAXINT64) timers_.emplace(deadline, &w);
  }

  void reap() {
    reap_ = false;
    for (auto it = watched_.begin(); it != watched_.end();) {
      Watched& w = **it;
      if (!w.removed) {
        ++it;
        continue;
      }
      // What it polls now is still open: its sources are attached.
      gint timeout = -1;
      query(w, G_MAXINT, &timeout);
      for (const auto& [fd, events] : w.registered) leave(fd, &w, polls(w, fd));
      set_deadline(w, G_MAXINT64, 0);
      g_main_context_release(w.context);
      g_main_context_unref(w.context);
      it = watched_.erase(it);
    }
  }

  Loop& owner_;
  int epoll_;
  gint64 window_start_ = 0;
  gint64 window_cpu_ = 0;
  std::vector<std::unique_ptr<Watched>> watched_;
  std::vector<Registration> registrations_;
  std::set<std::pair<gint64, Watched*>> timers_;  // contexts waiting for a time, soonest first
  std::map<int, gushort> broken_;                 // descriptors epoll refused, with what poll() would say
  std::vector<std::pair<int, gushort>> wanted_;
  bool reap_ = false;
};

std::span<Loop* const> Loop::all() {
  // Deliberately never destroyed: the threads run until the process ends.
  static const std::vector<Loop*>* loops = [] {
    // A loop thread may still run DTLS while the process exits: OpenSSL must not free
    // its global state under it from an atexit handler.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    route_glib_logs();
    auto* made = new std::vector<Loop*>();
    for (std::size_t i = 0, n = loop_count(); i < n; ++i) made->push_back(new Loop());
    return made;
  }();
  return *loops;
}

Loop& Loop::instance() { return *all().front(); }

Loop* Loop::current() { return t_current; }

std::uint64_t Loop::dispatches() { return t_dispatches; }

double reckoned_load(const LoopLoad& load, double peer_share) {
  const double fresh = double(std::min(load.fresh, load.peers));
  return std::max(load.busy + fresh * peer_share, double(load.peers) * peer_share);
}

std::size_t choose_loop(std::span<const LoopLoad> loads, double peer_share) {
  std::size_t roomy = loads.size(), unused = loads.size(), least = 0;
  double roomy_load = -1, least_load = 2;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    const double load = reckoned_load(loads[i], peer_share);
    // A loop whose peers have all left, however busy its last window, is a new one.
    if (loads[i].peers > 0 && load + peer_share <= kLoopHeadroom && load > roomy_load) {
      roomy = i;
      roomy_load = load;
    }
    if (loads[i].peers == 0 && unused == loads.size()) unused = i;
    if (load < least_load) {
      least = i;
      least_load = load;
    }
  }
  if (roomy < loads.size()) return roomy;
  if (unused < loads.size()) return unused;
  return least;
}

LoopLoad Loop::load() const {
  LoopLoad out;
  out.peers = placed_.load(std::memory_order_relaxed);
  out.fresh = fresh_.load(std::memory_order_relaxed);
  // A loop that has not woken for two windows has had nothing to do.
  if (g_get_monotonic_time() - measured_at_.load(std::memory_order_relaxed) < 2 * kLoadWindowMicroseconds) {
    out.busy = busy_ppm_.load(std::memory_order_relaxed) / 1e6;
  }
  return out;
}

void Loop::set_peer_share(double share) { g_peer_share.store(share, std::memory_order_relaxed); }

std::shared_ptr<Loop::Placement> Loop::place() {
  // One placement at a time, so a burst of them from several threads sees each other's.
  static std::mutex placing;
  std::lock_guard lock(placing);
  const auto loops = all();
  std::array<LoopLoad, kMaxLoops> loads{};
  for (std::size_t i = 0; i < loops.size(); ++i) loads[i] = loops[i]->load();
  Loop& chosen =
      *loops[choose_loop(std::span(loads).first(loops.size()), g_peer_share.load(std::memory_order_relaxed))];
  chosen.placed_.fetch_add(1, std::memory_order_relaxed);
  chosen.fresh_.fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<Placement>(chosen);
}

Loop::Loop() {
  context_ = new_context();
  driver_ = new Driver(*this);
  std::thread thread([this, wakeup = wakeup_fd(context_)] {
    t_current = this;
    g_main_context_push_thread_default(context_);
    driver_->add(context_, wakeup);
    driver_->run();
  });
  thread_ = thread.get_id();
  thread.detach();
}

GMainContext* Loop::add_context() {
  GMainContext* context = new_context();
  const int wakeup = wakeup_fd(context);
  if (in_loop()) {
    driver_->add(context, wakeup);
  } else {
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
    post([this, context] { driver_->remove(context); });
  }
}

gboolean Loop::run_posted(gpointer self) noexcept {
  auto* loop = static_cast<Loop*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(loop->posted_mutex_);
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
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, this, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void Timer::start(unsigned milliseconds, std::function<bool()> fn) {
  cancel();
  fn_ = std::move(fn);
  source_ = g_timeout_source_new(milliseconds);
  g_source_set_callback(source_, fire, this, nullptr);
  Loop* loop = Loop::current();
  g_source_attach(source_, (loop ? *loop : Loop::instance()).context());
}

void Timer::cancel() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

gboolean Timer::fire(gpointer self) noexcept {
  auto* timer = static_cast<Timer*>(self);
  // The callback may restart or cancel this timer, or destroy its owner: keep the
  // function alive and touch nothing of the timer after a stop.
  auto fn = timer->fn_;
  GSource* source = timer->source_;
  g_source_ref(source);
  // One that threw stops.
  const bool again = platform::log::guard(rtc_log(), "a loop's timer", false, fn);
  bool destroyed = g_source_is_destroyed(source);
  g_source_unref(source);
  if (destroyed) return G_SOURCE_REMOVE;
  if (!again) {
    timer->cancel();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace platform::rtc::detail
