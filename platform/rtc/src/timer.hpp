#pragma once
// A one-shot or repeating GLib timeout on the loop it is started on (the first loop when
// started elsewhere); destroying it removes the source.

#include <glib.h>

#include <functional>

namespace platform::rtc::detail {

// On the thread of the loop it was started on.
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
