#include "context_driver.hpp"

#include "rtc_log.hpp"

#include <sys/epoll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace platform::rtc::detail {
namespace {

thread_local std::uint64_t t_dispatches = 0;

gint64 thread_cpu_microseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return gint64(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

gushort to_glib(std::uint32_t e) {
  gushort out = 0;
  if (e & EPOLLIN) out |= G_IO_IN;
  if (e & EPOLLOUT) out |= G_IO_OUT;
  if (e & EPOLLPRI) out |= G_IO_PRI;
  if (e & EPOLLERR) out |= G_IO_ERR;
  if (e & EPOLLHUP) out |= G_IO_HUP;
  return out;
}

std::uint32_t to_epoll(gushort g) {
  std::uint32_t out = 0;
  if (g & G_IO_IN) out |= EPOLLIN;
  if (g & G_IO_OUT) out |= EPOLLOUT;
  if (g & G_IO_PRI) out |= EPOLLPRI;
  return out;
}

}  // namespace

GMainContext* new_driven_context() { return g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING); }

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

std::uint64_t ContextDriver::dispatches() { return t_dispatches; }

ContextDriver::ContextDriver(std::function<void(double, gint64)> on_window)
    : on_window_(std::move(on_window)), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) rtc_log().error("epoll_create1 failed: {}", std::strerror(errno));
}

void ContextDriver::add(GMainContext* context, int wakeup) {
  auto watched = std::make_unique<Watched>();
  watched->context = g_main_context_ref(context);
  watched->wakeup_fd = wakeup;
  g_main_context_acquire(context);  // kept for good: only this thread ever iterates it
  Watched& w = *watched;
  watched_.push_back(std::move(watched));
  prepare(w, false);
}

void ContextDriver::remove(GMainContext* context) {
  for (auto& w : watched_) {
    if (w->context == context) w->removed = true;
  }
  reap_ = true;
}

void ContextDriver::run() {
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
    wakes_.store(wakes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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

// The share of the window since the last measurement this thread spent running; a
// window it slept through whole counts as a long, quiet one.
void ContextDriver::measure(gint64 now) {
  const gint64 cpu = thread_cpu_microseconds();
  const double share = std::clamp(double(cpu - window_cpu_) / double(now - window_start_), 0.0, 1.0);
  window_start_ = now;
  window_cpu_ = cpu;
  on_window_(share, now);
}

// Descriptors are small numbers: the registrations are a table indexed by them.
ContextDriver::Registration* ContextDriver::registration(int fd) {
  return fd >= 0 && static_cast<std::size_t>(fd) < registrations_.size() ? &registrations_[static_cast<std::size_t>(fd)]
                                                                         : nullptr;
}

void ContextDriver::mark(int fd, gushort revents, std::vector<Watched*>& due) {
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

void ContextDriver::iterate(Watched& w) {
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

void ContextDriver::prepare(Watched& w, bool woken) {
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
void ContextDriver::query(Watched& w, gint priority, gint* timeout) {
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

bool ContextDriver::polls(const Watched& w, int fd) const {
  for (int i = 0; i < w.n_fds; ++i) {
    if (w.fds[static_cast<std::size_t>(i)].fd == fd) return true;
  }
  return false;
}

// Brings the epoll set in line with the context's descriptors. A context that was woken
// may have dropped a socket and opened another under the same number between two
// queries, which the lists cannot show: its descriptors are then registered afresh.
void ContextDriver::sync(Watched& w, bool woken) {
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

void ContextDriver::join(int fd, Watched* w, gushort events, bool rearm) {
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
  // The users already there may list a descriptor closed in this pass whose number the
  // joiner's new one has taken (an ICE agent's socket closed, then a new context's wake-up
  // made in the same pass): the kernel dropped that registration with the old one, so a
  // joiner is always handed to it (a shared descriptor only gets a redundant MOD).
  if (!fresh && !joining && all == r.events && !rearm) return;
  r.events = all;
  control(fd, all, fresh);
}

// A descriptor a context no longer polls may have been closed by now (a source is
// removed before its descriptor is closed, both inside some dispatch of this pass), and
// its number taken by any thread: only one the context still polls (`open`) is handed to
// the kernel. A closed one leaves the epoll set by itself; one left open is dropped
// when it next reports (mark), one still shared is narrowed by the next user's sync.
void ContextDriver::leave(int fd, Watched* w, bool open) {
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

void ContextDriver::control(int fd, gushort events, bool fresh) {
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
void ContextDriver::set_deadline(Watched& w, gint64 deadline, gint64 now) {
  constexpr gint64 kSlack = 20'000;
  if (deadline == w.deadline) return;
  if (w.deadline > now && deadline > w.deadline && deadline - w.deadline < kSlack) return;
  if (w.deadline != G_MAXINT64) timers_.erase({w.deadline, &w});
  w.deadline = deadline;
  if (deadline != G_MAXINT64) timers_.emplace(deadline, &w);
}

void ContextDriver::reap() {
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

}  // namespace platform::rtc::detail
