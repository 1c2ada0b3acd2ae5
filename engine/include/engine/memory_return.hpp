#pragma once
// Gives the memory that peer connections freed back to the system once many of them have
// left: when the table has emptied, or fallen to half its peak while other testers stay.
// Their buffers are freed on many threads, into the allocator's per-thread arenas, which
// keep it: after a burst of connections the process would stay at its peak.

#include "engine/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace engine {

// How often the table is looked at.
inline constexpr std::chrono::seconds MEMORY_RETURN_CHECK_EVERY{1};

// The least fall, in entries, that gives memory back while entries remain: a peer
// connection holds about 0.45 MB (200 open: 110 MB against 18 MB idle), which its close
// leaves in the arenas, so about 5 MB. A few testers that come and go never make the trim
// pass over the arenas.
inline constexpr std::size_t MEMORY_RETURN_MIN_FALL = 10;

// When to give memory back, from what the table held at each look; knows no clock. The
// level between two looks is the most entries the table can have held meanwhile: those at
// the first look and those inserted since. Peer connections that come and go between two
// looks (a device that churns them, each open for a few milliseconds) count so. Memory is
// given back after an interval whose level was
//  - at or below half the peak (the highest level since memory was last given back) and at
//    least MEMORY_RETURN_MIN_FALL below it: what the arenas keep is then never much more
//    than the remaining peers hold themselves; or
//  - zero, after entries since memory was last given back (the last peer left).
// The table has thus stayed low for a whole interval since the fall, the closes' frees
// done. The peak starts again from the level at each give-back: a steady table (its
// entries replaced at a steady pace, too) never gives back again, a sawtooth once per fall.
class MemoryReturnRule {
 public:
  // One look: the table's size and its insertions so far (Connections::inserted). True
  // when memory is to be given back now; until given_back() is called, a later look that
  // still finds the fall says so again.
  bool look(std::size_t size, std::uint64_t inserted);
  // Memory was given back after the last look.
  void given_back();

 private:
  std::uint64_t size_ = 0;      // at the last look
  std::uint64_t inserted_ = 0;  // at the last look
  std::uint64_t level_ = 0;     // up to the last look
  std::uint64_t peak_ = 0;
};

// Runs `work` on a new detached thread; throws std::system_error when none can be made.
using ThreadStart = std::function<void(std::function<void()> work)>;
void start_detached_thread(std::function<void()> work);

// Returns the allocator's free memory to the system (malloc_trim) on a thread that `start`
// makes: it can take a while (tens of milliseconds after hundreds of peers), and holds each
// arena while it does. At most one at a time; a call while one runs does nothing. Throws
// what `start` throws; the next call tries again.
//
// Beside a connected tester that is acceptable: a thread that allocates in the arena being
// trimmed waits, for less than the whole pass (9 ms after 200 peers, 17 ms after 600), once
// per fall, just after the server has closed all those connections. A tester echoing 50
// messages a second across the pass after 200 peers saw one echo a few milliseconds late:
// in five runs p99 0.9-1.7 ms, the slowest 2.1-6.2 ms (without a pass 1.0-1.7 and 1.7-2.2).
void return_free_memory(const ThreadStart& start = start_detached_thread);

// Looks at the table every `check_every` and calls `give_back` when MemoryReturnRule says
// so. When `give_back` throws (its thread could not be started), logs a warning once until
// it next succeeds and tries again at the next look that still finds the fall. Never ends
// by itself.
boost::asio::awaitable<void> run_memory_return(
    std::shared_ptr<const EngineState> engine, std::function<void()> give_back = [] { return_free_memory(); },
    std::chrono::steady_clock::duration check_every = MEMORY_RETURN_CHECK_EVERY);

}  // namespace engine
