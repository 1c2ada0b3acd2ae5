/*
 * Keeps the process's wall clock in one atomic pointer, where null means the system clock. Each
 * ScopedWallClock swaps its own clock in and restores the previous one when destroyed, so nested
 * scopes must end in reverse order.
 */
#include "async/wall_clock.hpp"

namespace platform::async {
namespace {

std::atomic<const WallClock*> g_clock{nullptr};

}  // namespace

WallTime wall_now() {
  const WallClock* clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock->now() : std::chrono::system_clock::now();
}

ScopedWallClock::ScopedWallClock(const WallClock& clock)
    : previous_(g_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedWallClock::~ScopedWallClock() { g_clock.store(previous_, std::memory_order_release); }

}  // namespace platform::async
