#include "loop.hpp"

#include "glib_log.hpp"

#include <thread>

namespace platform::rtc::detail {
namespace {

std::thread::id g_loop_thread;

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Loop& Loop::instance() {
  // Deliberately never destroyed: the thread runs until the process ends.
  static Loop* loop = new Loop();
  return *loop;
}

Loop::Loop() {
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

void Loop::post(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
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
