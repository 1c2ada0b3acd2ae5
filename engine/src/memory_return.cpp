#include "engine/memory_return.hpp"

#include "async/interval.hpp"

#include <boost/asio/this_coro.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

namespace engine {

void return_free_memory() {
#if defined(__GLIBC__)
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  std::thread([] {
    ::malloc_trim(0);
    running = false;
  }).detach();
#endif
}

boost::asio::awaitable<void> run_memory_return(std::shared_ptr<const EngineState> engine,
                                               std::function<void()> give_back) {
  auto executor = co_await boost::asio::this_coro::executor;
  platform::async::Interval every(
      executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(MEMORY_RETURN_CHECK_EVERY));
  // The insertions counted when memory was last given back (none at the start: the idle
  // process has nothing to give), and those at the look before, when it found the table empty.
  std::uint64_t given_at = 0;
  std::optional<std::uint64_t> empty_at;
  for (;;) {
    co_await every.tick();
    std::optional<std::uint64_t> now_empty_at;
    {
      auto table = co_await engine->connections->read();
      if (table->empty()) now_empty_at = table->inserted();
    }
    if (now_empty_at && empty_at == now_empty_at && *now_empty_at != given_at) {
      given_at = *now_empty_at;
      give_back();
    }
    empty_at = now_empty_at;
  }
}

}  // namespace engine
