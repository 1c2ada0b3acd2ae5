#pragma once
// The process's wall clock, replaceable in tests. Ages and uptimes are differences of its
// readings; timers use the monotonic clock instead.

#include <atomic>
#include <chrono>

namespace platform::async {

using WallTime = std::chrono::system_clock::time_point;

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime now() const = 0;
};

// The current wall-clock time: the system clock unless a test replaced it.
WallTime wall_now();

// now - earlier, or zero when `earlier` lies in the future (the clock was set back).
inline std::chrono::nanoseconds elapsed_since(WallTime earlier, WallTime now) {
  if (earlier >= now) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - earlier);
}

// A clock that stands still until moved.
class ManualWallClock : public WallClock {
 public:
  explicit ManualWallClock(WallTime start = std::chrono::system_clock::now())
      : ticks_(start.time_since_epoch().count()) {}
  WallTime now() const override { return WallTime(WallTime::duration(ticks_.load())); }
  void set(WallTime t) { ticks_.store(t.time_since_epoch().count()); }
  void advance(WallTime::duration d) { ticks_.fetch_add(d.count()); }

 private:
  std::atomic<WallTime::rep> ticks_;
};

// Makes `clock` the process's wall clock while this lives; the previous one comes back after.
class ScopedWallClock {
 public:
  explicit ScopedWallClock(const WallClock& clock);
  ~ScopedWallClock();
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;

 private:
  const WallClock* previous_;
};

}  // namespace platform::async
