#include "loop.hpp"

#include "glib_log.hpp"

#include <openssl/crypto.h>

#include <deque>
#include <mutex>
#include <thread>

namespace platform::rtc::detail {
namespace {

std::thread::id g_loop_thread;


}  // namespace

Loop& Loop::instance() {
  // Deliberately never destroyed: the thread runs until the process ends.
  static Loop* loop = new Loop();
  return *loop;
}

Loop::Loop() {
  // The loop thread may still run DTLS while the process exits: OpenSSL must not free
  // its global state under it from an atexit handler.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  route_glib_logs();
  context_ = g_main_context_new();
  std::thread thread([ctx = context_] {
    g_main_context_push_thread_default(ctx);
    GMainLoop* main_loop = g_main_loop_new(ctx, FALSE);
    g_main_loop_run(main_loop);
  });
  g_loop_thread = thread.get_id();
  thread.detach();
}

bool Loop::in_loop() const { return std::this_thread::get_id() == g_loop_thread; }

gboolean Loop::run_posted(gpointer self) {
  auto* loop = static_cast<Loop*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(loop->posted_mutex_);
    batch.swap(loop->posted_);
  }
  for (auto& fn : batch) fn();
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
  g_source_attach(source_, Loop::instance().context());
}

void Timer::cancel() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

gboolean Timer::fire(gpointer self) {
  auto* timer = static_cast<Timer*>(self);
  // The callback may restart or cancel this timer, or destroy its owner: keep the
  // function alive and touch nothing of the timer after a stop.
  auto fn = timer->fn_;
  GSource* source = timer->source_;
  g_source_ref(source);
  bool again = fn();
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
