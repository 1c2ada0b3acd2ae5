#include "log/repeats.hpp"

namespace platform::log {

std::uint64_t Repeats::claim(std::uint64_t n) {
  if (n <= kWrittenFirst) return 0;
  const std::uint64_t upto = n - kWrittenFirst;
  auto done = summarised_.load(std::memory_order_relaxed);
  while (done < upto && !summarised_.compare_exchange_weak(done, upto, std::memory_order_relaxed)) {
  }
  return done < upto ? upto - done : 0;
}

void Repeats::written(std::string text, std::uint64_t more) {
  std::lock_guard lock(last_mutex_);
  if (more == 0) {
    target_.write(level_, text);
  } else {
    target_.write(level_, fmt::format("{} (... {} more times)", text, more));
  }
  last_ = std::move(text);
}

void Repeats::flush() {
  const std::uint64_t more = claim(events_.load(std::memory_order_relaxed));
  if (more == 0 || !target_.enabled(level_)) return;
  std::lock_guard lock(last_mutex_);
  target_.write(level_, fmt::format("{} (... {} more times)", last_, more));
}

}  // namespace platform::log
