#include "usrsctp_runtime.hpp"

#include "rtc_log.hpp"
#include "log/guard.hpp"
#include "loop.hpp"

#include <usrsctp.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unordered_map>
#include <vector>

// Built into the library but declared by its header only under SCTP_DEBUG (usrsctp 0.9.5.0,
// Debian 12); the declaration can go once the header has it unconditionally.
extern "C" int usrsctp_sysctl_set_sctp_debug_on(uint32_t value);

namespace platform::rtc::detail::usrsctp_runtime {
namespace {

using platform::log::Level;

constexpr const char* kUsrsctpTarget = "rtc::usrsctp";
constexpr guint kTickMilliseconds = 10;
// usrsctp still has timers of its own after its last socket closes (freeing an
// endpoint is one of them): keep ticking this long after the last detach.
constexpr gint64 kGraceMicroseconds = 2 * G_USEC_PER_SEC;

thread_local int t_depth = 0;
// The turn this thread is in, the innermost; each Turn keeps the one it is nested in.
thread_local void* t_turn_address = nullptr;
thread_local Endpoint* t_turn_endpoint = nullptr;
// Endpoints waiting for this thread to let go of the stack's lock.
thread_local std::vector<std::weak_ptr<Endpoint>> t_released;

void run_released() noexcept {
  while (!t_released.empty()) {
    std::vector<std::weak_ptr<Endpoint>> due;
    due.swap(t_released);
    for (auto& weak : due) {
      platform::log::guard(rtc_log(), "output kept for after usrsctp's lock", [&] {
        if (auto endpoint = weak.lock()) endpoint->on_released();
      });
    }
  }
}

// Calls for one association run on its owner's loop, calls for different associations
// side by side (usrsctp's own locks serve them, as a kernel's serve sockets); only the
// timers, which reach every association at once, run alone. Writers first, or a steady
// stream of calls would hold the timers off.
pthread_rwlock_t& stack_lock() {
  static pthread_rwlock_t* lock = [] {
    auto* made = new pthread_rwlock_t;  // never destroyed: loop threads outlive static destruction
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(made, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    return made;
  }();
  return *lock;
}

// usrsctp entered with every other thread kept out: its timers, its start.
class Alone {
 public:
  Alone() {
    if (t_depth++ == 0) pthread_rwlock_wrlock(&stack_lock());
  }
  ~Alone() {
    if (--t_depth != 0) return;
    pthread_rwlock_unlock(&stack_lock());
    if (!t_released.empty()) run_released();
  }
  Alone(const Alone&) = delete;
  Alone& operator=(const Alone&) = delete;
};

struct State {
  std::mutex mutex;
  std::uintptr_t next_address = 1;
  std::unordered_map<void*, std::weak_ptr<Endpoint>> endpoints;
  GMainContext* loop = nullptr;  // referenced while the timer exists
  GSource* timer = nullptr;
  gint64 last_tick = 0;   // monotonic microseconds
  gint64 carry = 0;       // microseconds not yet handed to usrsctp
  gint64 idle_since = 0;  // when the last endpoint left, 0 while any exists
};

State& state() {
  static State* s = new State();  // never destroyed: usrsctp outlives static destruction
  return *s;
}

std::shared_ptr<Endpoint> find(void* address) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.endpoints.find(address);
  return it == s.endpoints.end() ? nullptr : it->second.lock();
}

// What a callback for `address` reaches: the endpoint whose turn this thread is in (the
// turn keeps it alive), or the registry's, for callbacks from the timers and closes.
template <class Fn>
void reach(void* address, Fn&& fn) {
  if (address == t_turn_address && t_turn_endpoint) {
    fn(*t_turn_endpoint);
  } else if (auto endpoint = find(address)) {
    fn(*endpoint);
  }
}

int on_output(void* address, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) noexcept {
  platform::log::guard(rtc_log(), "usrsctp's output callback", [&] {
    reach(address, [&](Endpoint& endpoint) { endpoint.on_output({static_cast<const std::uint8_t*>(buffer), length}); });
  });
  return 0;
}

void on_upcall(struct socket*, void* address, int) noexcept {
  platform::log::guard(rtc_log(), "usrsctp's socket upcall",
                       [&] { reach(address, [](Endpoint& endpoint) { endpoint.on_socket_event(); }); });
}

// usrsctp's debug text arrives in pieces; one log record per line.
void on_debug(const char* format, ...) noexcept {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  platform::log::guard(rtc_log(), "usrsctp's debug printer", [&] {
    thread_local std::string line;
    line.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
    std::size_t end;
    while ((end = line.find('\n')) != std::string::npos) {
      if (end > 0) platform::log::write(kUsrsctpTarget, Level::Debug, std::string_view(line).substr(0, end));
      line.erase(0, end + 1);
    }
  });
}

gboolean tick();

gboolean on_tick(gpointer) noexcept {
  return platform::log::guard(rtc_log(), "the usrsctp timer", gboolean{G_SOURCE_CONTINUE}, tick);
}

// With the state's mutex held, on the timer's loop. A loop whose peers have all left
// should sleep: the ticking moves to the loop with the most peers, if another has any.
bool move_timer(State& s) {
  const Loop* here = Loop::current();
  if (!here || here->placed() > 0) return false;
  Loop* busiest = nullptr;
  for (Loop* loop : Loop::all()) {
    if (loop->placed() > 0 && (!busiest || loop->placed() > busiest->placed())) busiest = loop;
  }
  if (!busiest) return false;
  g_source_unref(s.timer);
  g_main_context_unref(s.loop);
  s.loop = g_main_context_ref(busiest->context());
  s.timer = g_timeout_source_new(kTickMilliseconds);
  g_source_set_callback(s.timer, on_tick, nullptr, nullptr);
  g_source_attach(s.timer, s.loop);
  return true;
}

gboolean tick() {
  auto& s = state();
  const gint64 now = g_get_monotonic_time();
  std::uint32_t elapsed_ms;
  bool moved = false;
  {
    std::lock_guard lock(s.mutex);
    // A timer left behind when the ticking moved to another loop.
    if (g_main_current_source() != s.timer) return G_SOURCE_REMOVE;
    s.carry += now - s.last_tick;
    s.last_tick = now;
    elapsed_ms = static_cast<std::uint32_t>(s.carry / 1000);
    s.carry %= 1000;
    if (s.endpoints.empty() && now - s.idle_since > kGraceMicroseconds) {
      g_source_unref(s.timer);
      s.timer = nullptr;
      g_main_context_unref(s.loop);
      s.loop = nullptr;
      return G_SOURCE_REMOVE;
    }
    moved = !s.endpoints.empty() && move_timer(s);
  }
  if (elapsed_ms > 0) {
    Alone alone;
    usrsctp_handle_timers(elapsed_ms);
  }
  return moved ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

void start_usrsctp() {
  // The DTLS layer below already protects every packet; no other port is ever used.
  usrsctp_init_nothreads(0, on_output, on_debug);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  // A line per packet and more: only when the filter asks for it (a test's capture alone
  // does not).
  const auto most_verbose = platform::log::max_level();
  if (most_verbose && *most_verbose <= Level::Debug && platform::log::enabled(kUsrsctpTarget, Level::Debug)) {
    usrsctp_sysctl_set_sctp_debug_on(0xffffffff);
  }
}

// With the state's mutex held. One loop drives the timers of every association, whichever
// loop owns it; they move only once no endpoint is left.
void ensure_timer(State& s, GMainContext* loop) {
  if (s.timer && s.loop != loop && s.endpoints.empty()) {
    g_source_destroy(s.timer);
    g_source_unref(s.timer);
    s.timer = nullptr;
    g_main_context_unref(s.loop);
    s.loop = nullptr;
  }
  if (s.timer) return;
  s.loop = g_main_context_ref(loop);
  s.last_tick = g_get_monotonic_time();
  s.carry = 0;
  s.timer = g_timeout_source_new(kTickMilliseconds);
  g_source_set_callback(s.timer, on_tick, nullptr, nullptr);
  g_source_attach(s.timer, loop);
}

}  // namespace

Call::Call() {
  if (t_depth++ == 0) pthread_rwlock_rdlock(&stack_lock());
}
Call::~Call() {
  if (--t_depth != 0) return;
  pthread_rwlock_unlock(&stack_lock());
  if (!t_released.empty()) run_released();
}

bool busy() { return t_depth > 0; }

Turn::Turn(void* address, Endpoint& endpoint) : outer_address_(t_turn_address), outer_endpoint_(t_turn_endpoint) {
  t_turn_address = address;
  t_turn_endpoint = &endpoint;
}

Turn::~Turn() {
  t_turn_address = outer_address_;
  t_turn_endpoint = outer_endpoint_;
}

bool in_turn_of(const Endpoint* endpoint) { return t_turn_endpoint == endpoint; }

void when_released(std::weak_ptr<Endpoint> endpoint) { t_released.push_back(std::move(endpoint)); }

#ifndef NDEBUG
void expect_unlocked(const char* what) {
  if (t_depth == 0) return;
  std::fprintf(stderr, "%s ran under usrsctp's process-wide lock\n", what);
  std::abort();
}
#endif

void* attach(GMainContext* loop, std::weak_ptr<Endpoint> endpoint) {
  auto& s = state();
  static std::once_flag started;
  std::call_once(started, [] {
    Alone alone;
    start_usrsctp();
  });
  void* address;
  {
    std::lock_guard lock(s.mutex);
    ensure_timer(s, loop);
    address = reinterpret_cast<void*>(s.next_address++);
    s.endpoints.emplace(address, std::move(endpoint));
    s.idle_since = 0;
  }
  // Outside the registry's lock: usrsctp's callbacks take that lock under usrsctp's own.
  Call call;
  usrsctp_register_address(address);
  return address;
}

void detach(void* address) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.endpoints.erase(address) > 0 && s.endpoints.empty()) s.idle_since = g_get_monotonic_time();
}

void watch(struct socket* socket, void* address) { usrsctp_set_upcall(socket, on_upcall, address); }

void close_socket(GMainContext* loop, struct socket* socket, void* address) {
  struct Pending {
    struct socket* socket;
    void* address;
    void run() const {
      Call call;
      usrsctp_close(socket);
      usrsctp_deregister_address(address);
    }
  };
  if (!busy() && g_main_context_is_owner(loop)) {
    Pending{socket, address}.run();
    return;
  }
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) noexcept -> gboolean {
        platform::log::guard(rtc_log(), "a deferred SCTP socket close", [&] { static_cast<Pending*>(data)->run(); });
        return G_SOURCE_REMOVE;
      },
      new Pending{socket, address}, [](gpointer data) { delete static_cast<Pending*>(data); });
  g_source_attach(idle, loop);
  g_source_unref(idle);
}

}  // namespace platform::rtc::detail::usrsctp_runtime
