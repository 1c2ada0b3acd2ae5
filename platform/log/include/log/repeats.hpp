#pragma once
// A limit on one kind of line that a peer can make the process write once per datagram or
// message: the first few are written, later ones are counted and summarised at most once a
// second as "<the line> (... N more times)", N counting the events since the last line
// written, this one included. What is still counted when the owner goes away is written
// then, so no event goes unreported.
//
// One object per kind and per owner (a peer connection, a data channel): one hostile peer
// cannot silence another's lines. Callable from any thread; an event that is only counted
// costs a clock read and two atomic operations, no lock, no allocation, no formatting.

#include "log/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace platform::log {

class Repeats {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  static constexpr std::uint64_t kWrittenFirst = 3;
  static constexpr Clock::duration kSummaryEvery = std::chrono::seconds(1);

  Repeats(const Target& target, Level level, Now now = &Clock::now) : target_(target), level_(level), now_(now) {}
  ~Repeats() { flush(); }
  Repeats(const Repeats&) = delete;
  Repeats& operator=(const Repeats&) = delete;

  template <class... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) {
    const std::uint64_t n = events_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= kWrittenFirst) {
      // The window of the first summary starts at the first line.
      if (n == 1) next_summary_.store(rep(now_() + kSummaryEvery), std::memory_order_relaxed);
      if (target_.enabled(level_)) written(fmt::format(f, std::forward<Args>(args)...), 0);
      return;
    }
    const auto now = rep(now_());
    auto due = next_summary_.load(std::memory_order_relaxed);
    if (now < due || !next_summary_.compare_exchange_strong(due, now + rep(kSummaryEvery))) return;
    const std::uint64_t more = claim(n);
    if (more > 0 && target_.enabled(level_)) written(fmt::format(f, std::forward<Args>(args)...), more);
  }

  // Writes what is counted and not yet written, with the text of the last line written.
  void flush();

  // Events so far, written or counted.
  std::uint64_t events() const { return events_.load(std::memory_order_relaxed); }

 private:
  static std::int64_t rep(Clock::time_point t) { return t.time_since_epoch().count(); }
  static std::int64_t rep(Clock::duration d) { return d.count(); }
  // Events up to the `n`th not yet in a summary; each counted exactly once.
  std::uint64_t claim(std::uint64_t n);
  void written(std::string text, std::uint64_t more);

  const Target& target_;
  const Level level_;
  const Now now_;
  std::atomic<std::uint64_t> events_{0};
  std::atomic<std::uint64_t> summarised_{0};  // events past the first few already summarised
  std::atomic<std::int64_t> next_summary_{0};
  // Taken only to write a line: the first few and at most one a second.
  std::mutex last_mutex_;
  std::string last_;  // text of the last line written, without its count
};

}  // namespace platform::log
