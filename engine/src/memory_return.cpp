/*
 * Decides when to hand freed heap memory back to the operating system and does the work off the
 * async runtime. run_memory_return polls the connection table on an interval and feeds its size
 * and insertion count to MemoryReturnRule. When the rule says the level has fallen far enough
 * below its peak, it calls give_back. return_free_memory runs malloc_trim on a detached thread
 * under glibc, with a static flag that allows one trim at a time; on other platforms it does
 * nothing.
 */
#include "engine/memory_return.hpp"

#include "async/interval.hpp"
#include "engine_log.hpp"

#include <boost/asio/this_coro.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>

namespace engine {

using detail::engine_log;

// The level is the previous size plus insertions since the last look, so connections that came and
// went between polls still count. Example: last size 10 at 100 inserted, now 140 inserted, gives
// level 50 and peak 50. A later look with previous size 5 and no inserts gives level 5, which is
// at most 25, so it triggers if 45 is at least MEMORY_RETURN_MIN_FALL.
bool MemoryReturnRule::look(std::size_t size, std::uint64_t inserted) {
  level_ = size_ + (inserted - inserted_);
  size_ = size;
  inserted_ = inserted;
  peak_ = std::max(peak_, level_);
  if (level_ == 0) return peak_ > 0;
  return level_ <= peak_ / 2 && peak_ - level_ >= MEMORY_RETURN_MIN_FALL;
}

// Dropping the peak to the current level means the next return needs a fresh rise and fall; at
// level 0 this stops repeated trims of an empty table.
void MemoryReturnRule::given_back() { peak_ = level_; }

void start_detached_thread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

void return_free_memory([[maybe_unused]] const ThreadStart& start) {
#if defined(__GLIBC__)
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  try {
    start([] {
      ::malloc_trim(0);
      running = false;
    });
  } catch (...) {
    running = false;
    throw;
  }
#endif
}

boost::asio::awaitable<void> run_memory_return(std::shared_ptr<const EngineState> engine,
                                               std::function<void()> give_back,
                                               std::chrono::steady_clock::duration check_every) {
  auto executor = co_await boost::asio::this_coro::executor;
  platform::async::Interval every(executor, check_every);
  MemoryReturnRule rule;
  // A failure is warned about once; later failures stay silent until a give_back succeeds and
  // resets this flag.
  bool failing = false;  // the tries since the last one that started failed, and were told
  for (;;) {
    co_await every.tick();
    std::size_t size = 0;
    std::uint64_t inserted = 0;
    {
      auto table = co_await engine->connections->read();
      size = table->size();
      inserted = table->inserted();
    }
    if (!rule.look(size, inserted)) continue;
    try {
      give_back();
    } catch (const std::exception& e) {
      if (!failing)
        engine_log().warn("Failed to start returning freed memory to the system: {}; will try again", e.what());
      failing = true;
      continue;
    }
    failing = false;
    rule.given_back();
  }
}

}  // namespace engine
