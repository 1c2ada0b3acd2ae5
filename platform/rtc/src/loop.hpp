#pragma once
// The stack's one event-loop thread: every libnice agent, DTLS object and SCTP
// association lives on it. usrsctp keeps process-wide state, so the loop is process-wide
// too. It starts on first use and is never stopped (no destructor can end up joining its
// own thread).
//
// The thread drives several GMainContexts over one epoll set: the shared one (posted work,
// timers, SCTP) and one per ICE agent. A datagram for one peer then wakes only that peer's
// context, instead of every source and socket of every peer being prepared, polled and
// checked for it as one context would.

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace platform::rtc::detail {

class Loop {
 public:
  static Loop& instance();

  GMainContext* context() const { return context_; }
  bool in_loop() const;
  // Runs `fn` on the loop thread, later (never inside the caller).
  void post(std::function<void()> fn);

  // A context of its own, driven by the loop thread from now on (the caller gets a
  // reference of its own). remove_context() stops driving it once the current dispatch is
  // over; work still attached to it then never runs. Both may be called from any thread.
  GMainContext* add_context();
  void remove_context(GMainContext* context);

 private:
  Loop();
  static gboolean run_posted(gpointer self);

  class Driver;
  GMainContext* context_;
  Driver* driver_;
  // Posted work waits in a queue of our own: its mutex orders the hand-over for every
  // tool that checks threads (GLib's own locks are invisible to them).
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
};

// A one-shot or repeating GLib timeout on the loop; destroying it removes the source.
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
  static gboolean fire(gpointer self);
  GSource* source_ = nullptr;
  std::function<bool()> fn_;
};

}  // namespace platform::rtc::detail
