#include "timer.hpp"

#include "log/guard.hpp"
#include "loop.hpp"
#include "rtc_log.hpp"

namespace platform::rtc::detail {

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
